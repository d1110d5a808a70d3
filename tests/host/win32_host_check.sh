#!/usr/bin/env bash
# Runs win32_host_check.exe under Wine in a scratch directory that holds a
# directory and a symbolic link to it, made here on the Linux side.
#   win32_host_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" source="$2"
dir="$(mktemp -d "${TMPDIR:-/tmp}/satchel-host-check-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sub"
ln -s sub "$dir/dirlink"
SATCHEL_BUILD_DIR="$build" "$source/tests/wine-run" "$build/tests/win32_host_check.exe" \
  "Z:${dir//\//\\}" "caf$(printf '\xc3\xa9') $(printf '\xe6\x97\xa5\xe6\x9c\xac')"
