#!/usr/bin/env bash
# The packer of the npm package satchel-linux-x64 runs on any x86-64 Linux:
# it has no program interpreter and needs no shared library, and in an empty
# root (a mount namespace and a chroot) that holds nothing but the package's
# files, the kernel's /proc and a small tree (no libc, no /etc, no /tmp, no
# locale) it packs the tree for both targets, refuses names that Windows
# would merge (the upper case of letters beyond ASCII without a locale), and
# lists and verifies what it made.  Its launchers are byte for byte those of
# the build's ordinary packer, and run.  Run as root, it also names the owner
# of a link it does not follow as /etc/passwd does when the root has one, and
# by number when not.
#
#   bare_root_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" source="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-npm-root-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'bare_root_test: %s\n' "$*" >&2; exit 1; }
unset SATCHEL_LIB_DIR  # each packer finds the images beside it
export npm_config_cache="$tmp/npm-cache" npm_config_update_notifier=false

[ -f "$build/bin/satchel-static" ] || fail "no satchel-static in $build/bin: its static libzstd is missing (SATCHEL_BUILD_DIR=$build bash $source/scripts/setup.sh builds it; or configure with -DSATCHEL_STATIC_ZSTD=DIR/deps/zstd-static)"
bash "$source/npm/pack.sh" "$build" "$tmp/packages" >"$tmp/pack.log" 2>&1 \
  || { cat "$tmp/pack.log" >&2; fail "npm/pack.sh failed"; }
version="$("$build/bin/satchel" --version | sed -n 's/^satchel //p')"
tarball="$tmp/packages/satchel-linux-x64-$version.tgz"
[ -f "$tarball" ] || { cat "$tmp/pack.log" >&2; fail "npm/pack.sh made no satchel-linux-x64: $(ls "$tmp/packages")"; }

root="$tmp/root"
mkdir -p "$root/satchel" "$root/proc"
tar -xzf "$tarball" -C "$root/satchel" --strip-components=1 package/bin package/lib
packer="$root/satchel/bin/satchel"

# It asks the system for nothing.
readelf -lW "$packer" >"$tmp/segments" || fail "readelf -l failed on the package's packer"
! grep -q 'INTERP' "$tmp/segments" || fail "the package's packer has a program interpreter"
readelf -dW "$packer" >"$tmp/dynamic" || fail "readelf -d failed on the package's packer"
! grep -q '(NEEDED)' "$tmp/dynamic" || fail "the package's packer needs shared libraries: $(grep NEEDED "$tmp/dynamic")"

# The tree: the sample application of both targets and a data file whose
# name has letters beyond ASCII.
tree="$root/tree"
mkdir -p "$tree/data"
cp "$build/examples/hello" "$build/examples/hello.exe" "$tree/"
printf 'the summer note\n' >"$tree/data/Été.txt"

namespace=(unshare --mount --pid --fork)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
unshare_program="$(command -v unshare)" || fail "no unshare program"
# Runs the package's packer in the root, with /proc of a new process
# namespace and no variable but HOME.
in_root() {
  "${namespace[@]}" sh -c 'root="$1" unshare="$2"; shift 2
                           mount -t proc proc "$root/proc" || exit 120
                           env -i HOME=/ "$unshare" --root="$root" --wd=/ /satchel/bin/satchel "$@"' \
    sh "$root" "$unshare_program" "$@"
}
listing() { (cd "$root" && find . -path ./proc -prune -o -print | LC_ALL=C sort | tr '\n' ' '); }
before="$(listing)"

# Packs of both targets, in the root and by the build's packer from the same
# tree: the same launchers.  --threads 3: several compression workers, which
# a libzstd without threads refuses.
while read -r target entry output; do
  set +e; in_root pack /tree --entry "$entry" --output "/out/$output" --target "$target" --level 3 --threads 3 \
    --quiet 2>"$tmp/err"; status=$?; set -e
  [ "$status" -ne 120 ] || fail "cannot mount /proc in a new namespace: $(cat "$tmp/err")"
  [ "$status" -eq 0 ] || fail "pack for $target in the root exited with $status: $(cat "$tmp/err")"
  "$build/bin/satchel" pack "$tree" --entry "$entry" --output "$tmp/ordinary/$output" --target "$target" --level 3 \
    --threads 3 --quiet || fail "the build's packer could not pack for $target"
  cmp -s "$root/out/$output" "$tmp/ordinary/$output" \
    || fail "the $target launcher made in the root differs from the build's packer's"
  # list in the root says what the build's packer says of it.
  in_root list "/out/$output" >"$tmp/list" 2>"$tmp/err" || fail "list of the $target launcher in the root: $(cat "$tmp/err")"
  "$build/bin/satchel" list "$tmp/ordinary/$output" >"$tmp/list.ordinary" || fail "list of the $target launcher"
  grep -q 'data\\Été.txt' "$tmp/list" || fail "list in the root shows: $(cat "$tmp/list")"
  cmp -s "$tmp/list" "$tmp/list.ordinary" || fail "list in the root: $(diff "$tmp/list.ordinary" "$tmp/list")"
  in_root verify --quiet "/out/$output" >/dev/null 2>"$tmp/err" || fail "verify of the $target launcher in the root: $(cat "$tmp/err")"
done <<EOF_TARGETS
linux-x64 hello hello
windows-x64 hello.exe hello.exe
EOF_TARGETS

# Nothing came into the root but the launchers.
after="$(listing)"
[ "${after/'./out ./out/hello ./out/hello.exe '/}" = "$before" ] || fail "the root holds: $after"

# The linux-x64 launcher runs (outside the root: its child is the build's).
out="$(XDG_CACHE_HOME="$tmp/cache" "$root/out/hello" args one "two words")" || fail "the launcher failed"
grep -qx 'arg\[3\]=two words' <<<"$out" || fail "the launcher's child got: $out"
[ "$(cat "$tmp/cache/hello/app-1.0.0.0/data/Été.txt")" = "the summer note" ] || fail "data/Été.txt not unpacked"

# Two names that Windows would merge, which differ only in the case of a
# letter beyond ASCII: refused in the root, as by the build's packer.
printf 'the other\n' >"$tree/data/été.txt"
set +e; in_root pack /tree --entry hello.exe --output /out/merged.exe --target windows-x64 --quiet 2>"$tmp/err"
status=$?; set -e
[ "$status" -eq 1 ] && grep -q 'differ only in letter case' "$tmp/err" \
  || fail "two names that differ only in the case of É: pack in the root exited with $status: $(cat "$tmp/err")"
[ ! -e "$root/out/merged.exe" ] || fail "a refused pack left a launcher"

# Another user's link in a directory that everyone may write is not
# followed, and the message names its owner: by number without /etc/passwd,
# by the name the file gives when there is one (read without the C library's
# name service).  Making a link another user's takes root.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 1777 "$root/shared"
  ln -s /out "$root/shared/dist"
  chown -h 65534 "$root/shared/dist"
  for passwd in '' 'someone:x:65534:65534::/:/bin/sh'; do
    rm -rf "$root/etc"
    owner='uid 65534'
    if [ -n "$passwd" ]; then
      mkdir "$root/etc" && printf 'root:x:0:0::/root:/bin/sh\n%s\n' "$passwd" >"$root/etc/passwd"
      owner='someone (uid 65534)'
    fi
    set +e; in_root pack /tree --entry hello --output /shared/dist/tool --target linux-x64 --quiet 2>"$tmp/err"
    status=$?; set -e
    [ "$status" -eq 1 ] && grep -qF "'/shared/dist' is a symbolic link owned by $owner in a directory" "$tmp/err" \
      || fail "another user's link, /etc/passwd '$passwd': pack exited with $status: $(cat "$tmp/err")"
    [ ! -e "$root/out/tool" ] || fail "pack wrote through another user's link"
  done
fi
