#!/bin/sh
# make_launchers.sh MAKE_SEEDS SATCHEL DIR: real launchers made by the packer,
# for the inspection harness: one of linux-x64 around a small tree, and one of
# each target around the seed "directories" (pack --attached-data).
set -eu
make_seeds="$1"
satchel="$2"
dir="$3"
rm -rf "$dir"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$make_seeds" "$work/seeds"
mkdir -p "$work/app/lib"
printf '#!/bin/sh\necho hello\n' >"$work/app/run"
chmod +x "$work/app/run"
printf 'some data\n' >"$work/app/lib/data.txt"
"$satchel" pack "$work/app" --entry run --target linux-x64 --level 3 --quiet --shipped -o "$dir/launcher-linux-x64"
"$satchel" pack --attached-data "$work/seeds/directories" --target linux-x64 --quiet --shipped \
  -o "$dir/launcher-linux-x64-directories"
"$satchel" pack --attached-data "$work/seeds/directories" --target windows-x64 --quiet --shipped \
  -o "$dir/launcher-windows-x64-directories.exe"
