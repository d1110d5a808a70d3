#!/usr/bin/env bash
# The CMake package as a user meets it: satchel installed into a prefix of its
# own with `cmake --install`, and a project (consumer/) that finds it with
# find_package and packs its staged program and data file with
# satchel_add_launcher.  The launcher runs; a build with nothing changed
# leaves it alone; a touched data file, a changed one, a file added to the
# staged directory and one taken away each pack it again; a launcher asked
# for inside the directory it packs is refused.
#
#   cmake_package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" source="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-cmake-package-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'cmake_package_test: %s\n' "$*" >&2; exit 1; }
unset SATCHEL_LIB_DIR  # the installed packer must find the images installed with it

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 \
  || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
[ -f "$tmp/prefix/lib/cmake/satchel/satchelConfig.cmake" ] || fail "no lib/cmake/satchel/satchelConfig.cmake installed"

# The consumer's sources are copied, so that the test can change its data file.
cp -r "$source/tests/cmake_package/consumer" "$tmp/src"
cmake -S "$tmp/src" -B "$tmp/bin" -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; fail "the consumer project does not configure against the installed package"; }
launcher="$tmp/bin/greet_launcher"
stamp() { stat -c '%y %s %i' "$launcher"; }

# Builds the consumer; WANT is "packs" or "leaves" (the launcher as it was).
build_expect() {
  local want="$1" why="$2" before="" log="$tmp/build.log"
  [ -e "$launcher" ] && before="$(stamp)"
  cmake --build "$tmp/bin" >"$log" 2>&1 || { cat "$log" >&2; fail "the build failed ($why)"; }
  [ -e "$launcher" ] || fail "no launcher after the build ($why)"
  if [ "$want" = packs ]; then
    grep -q 'satchel: packing' "$log" && [ "$(stamp)" != "$before" ] || fail "not packed again: $why"
  else
    ! grep -q 'satchel: packing' "$log" && [ "$(stamp)" = "$before" ] || fail "packed again: $why"
  fi
}
# Runs the launcher with two arguments: the data file's text, exit status 2.
run_expect() {
  local out status
  set +e; out="$(XDG_CACHE_HOME="$tmp/cache" "$launcher" one "two words")"; status=$?; set -e
  [ "$status" -eq 2 ] || fail "the launcher exited with $status, not 2"
  [ "$out" = "$1" ] || fail "the launcher's child printed '$out', not '$1'"
}

build_expect packs "the first build"
run_expect hello
build_expect leaves "nothing changed"

touch "$tmp/src/greeting.txt"
build_expect packs "the data file touched"
build_expect leaves "nothing changed after the touch"

printf 'good day\n' >"$tmp/src/greeting.txt"
build_expect packs "the data file changed"
run_expect "good day"

# A file that appears in the staged directory after configuring.
printf 'extra\n' >"$tmp/bin/stage/data/extra.txt"
build_expect packs "a file added to the directory"
"$tmp/prefix/bin/satchel" list "$launcher" | grep -q 'data.extra\.txt' || fail "the added file is not in the launcher"
rm "$tmp/bin/stage/data/extra.txt"
build_expect packs "a file removed from the directory"
! "$tmp/prefix/bin/satchel" list "$launcher" | grep -q 'extra\.txt' || fail "the removed file is still in the launcher"
build_expect leaves "nothing changed at the end"

# A launcher asked for inside the directory it packs: a clear error, and
# neither a launcher nor a change to the directory.
before="$(cd "$tmp/bin/stage" && find . | sort)"
! cmake --build "$tmp/bin" --target inside_launcher >"$tmp/inside.log" 2>&1 || fail "a launcher inside its directory was packed"
tr -s ' \n' ' ' <"$tmp/inside.log" | grep -q 'lies inside the application directory' || fail "no clear error for a launcher inside its directory"
[ "$(cd "$tmp/bin/stage" && find . | sort)" = "$before" ] || fail "the refused launcher changed the directory"
build_expect leaves "nothing changed after the refusal"
