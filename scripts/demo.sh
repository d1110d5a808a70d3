#!/usr/bin/env bash
# Sets everything up, packs the sample application of examples/ with the
# shipped build configuration for both targets, and runs both launchers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
echo "== building satchel and both launcher libraries into $BUILD (about a minute the first time)"
# The build's own progress ("[ 42%] Built target ..."), so the first minute is
# not a silent one; the whole output goes to a log, shown when the build fails.
mkdir -p "$BUILD"
set +e
bash "$ROOT/scripts/build.sh" 2>&1 | tee "$BUILD/demo-build.log" |
  grep --line-buffered -E '^\[ *[0-9]+%\] (Built target|Linking)'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 30 "$BUILD/demo-build.log" >&2
  echo "the build failed (status $status); the whole output is in $BUILD/demo-build.log" >&2
  exit "$status"
fi

DEMO="$BUILD/demo"
SATCHEL="$BUILD/bin/satchel"
mkdir -p "$DEMO/app-linux" "$DEMO/app-windows"
cp "$BUILD/examples/hello" "$DEMO/app-linux/hello"
cp "$BUILD/examples/hello.exe" "$DEMO/app-windows/hello.exe"
printf 'Files beside the program travel with it.\n' > "$DEMO/app-linux/readme.txt"
cp "$DEMO/app-linux/readme.txt" "$DEMO/app-windows/readme.txt"

echo "== packing examples/ with the shipped configuration"
"$SATCHEL" pack "$DEMO/app-linux" --entry hello --output "$DEMO/hello-launcher" --target linux-x64 --shipped
"$SATCHEL" pack "$DEMO/app-windows" --entry hello.exe --output "$DEMO/hello-launcher.exe" --target windows-x64 --shipped
ls -l "$DEMO/hello-launcher" "$DEMO/hello-launcher.exe"
"$SATCHEL" list "$DEMO/hello-launcher.exe"

echo
echo "== linux-x64 launcher, natively: hello-launcher report 3 'one two' three"
set +e
"$DEMO/hello-launcher" report 3 'one two' three
status=$?
set -e
echo "launcher exit status: $status"
echo "unpacked into: ${XDG_CACHE_HOME:-$HOME/.cache}/SORVAN-Studio-Setup/1.43.2"
ls -l "${XDG_CACHE_HOME:-$HOME/.cache}/SORVAN-Studio-Setup/1.43.2"

echo
echo "== windows-x64 launcher, under Wine: hello-launcher.exe report 3 'one two' three"
set +e
SATCHEL_BUILD_DIR="$BUILD" "$ROOT/tests/wine-run" "$DEMO/hello-launcher.exe" report 3 'one two' three
status=$?
set -e
echo "launcher exit status (Wine passes on the low 8 bits): $status"
prefix="${SATCHEL_WINEPREFIX:-${WINEPREFIX:-$BUILD/wineprefix}}"
appdata="$(ls -d "$prefix"/drive_c/users/*/AppData/Local 2>/dev/null | head -n1)"
echo "unpacked into: $appdata/SORVAN-Studio-Setup/1.43.2 (C:\\users\\...\\AppData\\Local\\SORVAN-Studio-Setup\\1.43.2 in Wine)"
ls -l "$appdata/SORVAN-Studio-Setup/1.43.2"
