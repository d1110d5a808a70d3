#!/usr/bin/env bash
# The CMake package as a user meets it: satchel installed into a prefix of its
# own with `cmake --install`, and a project (consumer/) that finds it with
# find_package and packs its staged program and data file with
# satchel_add_launcher.  The launcher runs; a build with nothing changed
# leaves it alone; a touched data file, a changed one, a file added to the
# staged directory and one taken away each pack it again; a launcher asked
# for inside the directory it packs is refused.  Values that CMake would
# split at ';', end at ']==]' or evaluate as generator expressions reach the
# packer as they are written, and a file whose name holds ';' is watched.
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
cmake -S "$tmp/src" -B "$tmp/bin" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DWINDOWS_PROGRAM="$build/examples/hello.exe" \
  >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log" >&2; fail "the consumer project does not configure against the installed package"; }
launcher="$tmp/bin/greet_launcher"
# The odd launcher's directory, with names that a CMake list would split or
# join: one that is packed and watched, three that its EXCLUDE leaves out.
odd_stage="$tmp/bin/odd-stage" odd="$tmp/bin/odd;out/odd.exe"
mkdir -p "$odd_stage"
printf 'one\n' >"$odd_stage/semi;colon.txt"
for f in 'skip;me.txt' 'x[' 'y]'; do printf 'left out\n' >"$odd_stage/$f"; done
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

# --- values as they are written -------------------------------------------------
[ -f "$odd" ] || fail "no launcher at $odd"
[ ! -e "$tmp/bin/code-ran" ] || fail "a value holding ']==]' ran CMake code at build time"
"$tmp/prefix/bin/satchel" list --json "$odd" >"$tmp/odd.json" || fail "satchel list $odd failed"
python3 - "$tmp" "$tmp/odd.json" <<'EOF_PY' || fail "the odd launcher does not carry its values as written"
import json, sys
tmp, listing = sys.argv[1:]
j = json.load(open(listing))
c = j["configuration"]
want = {
    "product": "Acme;--spec;{TEMP}\\x",
    "company": "Acme]==] & Co",
    "description": "Greets $<CONFIG> and $<1:everyone>",
}
bad = [f"{k} {c.get(k)!r}, not {v!r}" for k, v in want.items() if c.get(k) != v]
if "{TEMP}" in c["spec"]: bad.append(f"spec {c['spec']!r}")
if j["fixed_env"] != ["GREETING=a;b"]: bad.append(f"env {j['fixed_env']}")
code = "z]==])\nfile(TOUCH " + tmp + "/bin/code-ran)\n#"
if j["fixed_args"] != ["x;y", code]: bad.append(f"args {j['fixed_args']}")
names = sorted(r["name"] for r in j["records"])
if names != ["hello.exe", "semi;colon.txt"]: bad.append(f"records {names}")
if bad:
    print("; ".join(bad), file=sys.stderr)
    sys.exit(1)
EOF_PY

# A change to the file whose name holds ';' packs that launcher again.
odd_stamp() { stat -c '%y %s %i' "$odd"; }
before="$(odd_stamp)"
printf 'one and two\n' >"$odd_stage/semi;colon.txt"
cmake --build "$tmp/bin" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the build failed (semi;colon.txt changed)"; }
[ "$(odd_stamp)" != "$before" ] || fail "not packed again: a file whose name holds ';' changed"
"$tmp/prefix/bin/satchel" list --json "$odd" | grep -q '"name": "semi;colon.txt", "size": 12,' \
  || fail "the launcher does not carry the changed semi;colon.txt"
build_expect leaves "nothing changed after semi;colon.txt"
[ ! -e "$tmp/bin/code-ran" ] || fail "a value holding ']==]' ran CMake code at build time"

# COPYRIGHT gives --copyright and its value, as one argument, not evaluated.
cat >"$tmp/arguments.cmake" <<'EOF_CMAKE'
include("${PARAMETERS}")
math(EXPR last "${SATCHEL_ARGUMENTS} - 1")
foreach(n RANGE ${last})
  message("<${SATCHEL_ARGUMENT_${n}}>")
endforeach()
EOF_CMAKE
cmake -DPARAMETERS="$tmp/bin/CMakeFiles/satchel/copyright_launcher.cmake" -P "$tmp/arguments.cmake" \
  >"$tmp/arguments.txt" 2>&1 || { cat "$tmp/arguments.txt" >&2; fail "the copyright launcher's parameters do not read"; }
grep -A1 -x '<--copyright>' "$tmp/arguments.txt" | tail -1 | grep -qxF '<(c) 2026 Acme; all]=] rights $<1:reserved>>' \
  || fail "COPYRIGHT is not passed as --copyright and its value: $(cat "$tmp/arguments.txt")"
