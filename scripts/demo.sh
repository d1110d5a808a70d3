#!/usr/bin/env bash
# Sets everything up, packs the sample application of examples/ with the
# shipped build configuration for both targets, and runs both launchers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" >/dev/null

DEMO="$BUILD/demo"
SATCHEL="$BUILD/bin/satchel"
mkdir -p "$DEMO/app-linux" "$DEMO/app-windows"
cp "$BUILD/examples/hello" "$DEMO/app-linux/hello"
cp "$BUILD/examples/hello.exe" "$DEMO/app-windows/hello.exe"
printf 'Files beside the program travel with it.\n' > "$DEMO/app-linux/readme.txt"
cp "$DEMO/app-linux/readme.txt" "$DEMO/app-windows/readme.txt"

echo "== packing examples/ with the shipped configuration"
"$SATCHEL" pack "$DEMO/app-linux" --entry hello --output "$DEMO/hello-launcher" --target linux-x64 --quiet
"$SATCHEL" pack "$DEMO/app-windows" --entry hello.exe --output "$DEMO/hello-launcher.exe" --target windows-x64 --quiet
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
appdata="$(ls -d "$BUILD"/wineprefix/drive_c/users/*/AppData/Local 2>/dev/null | head -n1)"
echo "unpacked into: $appdata/SORVAN-Studio-Setup/1.43.2 (C:\\users\\...\\AppData\\Local\\SORVAN-Studio-Setup\\1.43.2 in Wine)"
ls -l "$appdata/SORVAN-Studio-Setup/1.43.2"
