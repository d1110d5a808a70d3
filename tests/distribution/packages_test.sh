#!/usr/bin/env bash
# The two packages of `cmake --build build --target package`, used as a user
# would use them: each is unpacked into a directory of its own (never
# installed into the system), and the packer from it packs the sample
# application for both targets; the launchers run (the Windows one under Wine)
# and the other commands read them back.  Also the top level of a plain
# `cmake --install`.
#
#   packages_test.sh BUILD_DIR SOURCE_DIR WINDOWS_PACKER(ON|OFF)
set -euo pipefail
build="$1" source="$2" windows_packer="$3"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-packages-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'packages_test: %s\n' "$*" >&2; exit 1; }
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }
wine_run() { SATCHEL_BUILD_DIR="$build" "$source/tests/wine-run" "$@"; }
unset SATCHEL_LIB_DIR  # each packer must find the images it came with

# The packages, made here so that the test does not depend on an earlier
# `--target package`; the staging directory goes below $tmp too.
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp") >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$tmp"/packages/satchel_*_amd64.deb)" || fail "no Debian package"
zip="$(ls "$tmp"/packages/satchel-*-windows-x64.zip)" || fail "no zip"

# --- cmake --install ------------------------------------------------------------
# The default install: bin/, lib/ and share/ at the top of the prefix and
# nothing else (the copies of the documents at the top are the zip's alone),
# the documents in share/doc/satchel/ as in the source tree.
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 \
  || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
top_level="$(cd "$tmp/prefix" && ls -A | tr '\n' ' ')"
[ "$top_level" = "bin lib share " ] || fail "the install's top level holds: $top_level"
for doc in README.md:README.md docs/guide.md:guide.md LICENSE:LICENSE NOTICES:NOTICES; do
  cmp -s "$source/${doc%%:*}" "$tmp/prefix/share/doc/satchel/${doc#*:}" \
    || fail "the install has no share/doc/satchel/${doc#*:} as in the source"
done

# The sample application for both targets, with a second file in a folder.
app="$tmp/app"
mkdir -p "$app/data"
cp "$build/examples/hello" "$build/examples/hello.exe" "$app/"
printf 'a note\n' >"$app/data/note.txt"

# Packs with PACKER (a command, e.g. "wine_run satchel.exe") for both targets
# into DIR, and runs both launchers.
check_packer() {
  local dir="$1"; shift
  mkdir -p "$dir"
  "$@" pack "$(path_for "$1" "$app")" --entry hello --output "$(path_for "$1" "$dir/hello")" \
    --target linux-x64 --spec '{CACHE_DIR}\packed-linux' --level 3 --quiet \
    || fail "$* could not pack for linux-x64"
  "$@" pack "$(path_for "$1" "$app")" --entry hello.exe --output "$(path_for "$1" "$dir/hello.exe")" \
    --target windows-x64 --spec "$(winpath "$dir/unpacked-windows")" --level 3 --quiet \
    || fail "$* could not pack for windows-x64"
  local out status
  chmod +x "$dir/hello"  # made on Windows (satchel.exe) it has no mode bits
  out="$(XDG_CACHE_HOME="$dir/cache" "$dir/hello" args one "two words")" || fail "the linux-x64 launcher failed"
  grep -qx 'arg\[3\]=two words' <<<"$out" || fail "the linux-x64 launcher's child got: $out"
  [ "$(cat "$dir/cache/packed-linux/data/note.txt")" = "a note" ] || fail "linux-x64: data/note.txt not unpacked"
  set +e; XDG_CACHE_HOME="$dir/cache" "$dir/hello" exit 7; status=$?; set -e
  [ "$status" -eq 7 ] || fail "the linux-x64 launcher exited with $status, not the child's 7"
  out="$(wine_run "$dir/hello.exe" args one "two words" | tr -d '\r')" || fail "the windows-x64 launcher failed"
  grep -qx 'arg\[3\]=two words' <<<"$out" || fail "the windows-x64 launcher's child got: $out"
  [ "$(cat "$dir/unpacked-windows/data/note.txt")" = "a note" ] || fail "windows-x64: data/note.txt not unpacked"
}
# Paths as the packer takes them: Windows paths for satchel.exe.
path_for() { if [ "$1" = wine_run ]; then winpath "$2"; else printf '%s' "$2"; fi; }

# --- the Debian package ----------------------------------------------------------
dpkg-deb -x "$deb" "$tmp/deb"
satchel="$tmp/deb/usr/bin/satchel"
for target in linux-x64 windows-x64; do
  [ -n "$(ls -A "$tmp/deb/usr/lib/satchel/$target")" ] || fail "the Debian package has no $target image"
done
[ -f "$tmp/deb/usr/lib/cmake/satchel/satchelConfig.cmake" ] || fail "the Debian package has no CMake package"
"$satchel" --version | grep -q '^satchel ' || fail "the Debian package's satchel does not run"
gzip -dc "$tmp/deb/usr/share/man/man1/satchel.1.gz" | grep -q '^\.TH SATCHEL 1' || fail "no manual page in the Debian package"
# The documentation, the licence and the notices, as in the source tree.
for doc in README.md:README.md docs/guide.md:guide.md LICENSE:LICENSE NOTICES:NOTICES; do
  cmp -s "$source/${doc%%:*}" "$tmp/deb/usr/share/doc/satchel/${doc#*:}" \
    || fail "the Debian package has no /usr/share/doc/satchel/${doc#*:} as in the source"
done
check_packer "$tmp/from-deb" "$satchel"

# --- the zip --------------------------------------------------------------------
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$tmp/zip"
top="$(ls -d "$tmp"/zip/satchel-*-windows-x64)" || fail "the zip has no satchel-VERSION-windows-x64 folder"
for target in linux-x64 windows-x64; do
  [ -n "$(ls -A "$top/lib/satchel/$target")" ] || fail "the zip has no $target image"
done
for doc in README.md:README.md docs/guide.md:guide.md LICENSE:LICENSE NOTICES:NOTICES; do
  cmp -s "$source/${doc%%:*}" "$top/${doc#*:}" || fail "the zip has no ${doc#*:} as in the source"
done
[ -f "$top/lib/cmake/satchel/satchelConfig.cmake" ] || fail "the zip has no CMake package"
if [ "$windows_packer" != ON ]; then
  [ ! -e "$top/bin/satchel.exe" ] || fail "satchel.exe is in the zip of a build without it"
  exit 0
fi
exe="$top/bin/satchel.exe"
[ -f "$exe" ] || fail "the zip has no bin/satchel.exe"
wine_run "$exe" --version | tr -d '\r' | grep -q '^satchel ' || fail "satchel.exe does not run under Wine"
# What the Debian package's satchel wrote, read back by satchel.exe.
for launcher in hello hello.exe; do
  wine_run "$exe" list "$(winpath "$tmp/from-deb/$launcher")" | tr -d '\r' | grep -q 'data\\note.txt' \
    || fail "satchel.exe list $launcher does not show data\\note.txt"
  wine_run "$exe" verify --quiet "$(winpath "$tmp/from-deb/$launcher")" || fail "satchel.exe verify $launcher failed"
  wine_run "$exe" extract --quiet "$(winpath "$tmp/from-deb/$launcher")" "$(winpath "$tmp/extracted-$launcher")" \
    || fail "satchel.exe extract $launcher failed"
  cmp -s "$tmp/extracted-$launcher/data/note.txt" "$app/data/note.txt" || fail "satchel.exe extract $launcher: wrong note"
done
check_packer "$tmp/from-zip" wine_run "$exe"
