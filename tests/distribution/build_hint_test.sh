#!/usr/bin/env bash
# A build directory that scripts/setup.sh has not prepared: `cmake -S . -B
# OTHER` stops before anything is built and names the one command that
# prepares it; the other way it names, the libzstd of a prepared build
# directory (the ones this build uses), configures.
#
#   build_hint_test.sh SOURCE_DIR WIN_ZSTD WIN_ZSTD_FULL
set -euo pipefail
source="$1" win_zstd="$2" win_zstd_full="$3"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/satchel-hint-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
fail() { printf 'build_hint_test: %s\n' "$*" >&2; exit 1; }
other="$tmp/other build"
quick=(-DBUILD_TESTING=OFF -DSATCHEL_BENCH=OFF)

if cmake -S "$source" -B "$other" "${quick[@]}" >"$tmp/out" 2>&1; then
  fail "an unprepared build directory configured"
fi
grep -qF "SATCHEL_BUILD_DIR=$other bash $source/scripts/setup.sh" "$tmp/out" \
  || { cat "$tmp/out" >&2; fail "the message does not name the command that prepares '$other'"; }
[ ! -e "$other/Makefile" ] || fail "a build system was written all the same"

cmake -S "$source" -B "$other" "${quick[@]}" -DSATCHEL_WIN_ZSTD="$win_zstd" -DSATCHEL_WIN_ZSTD_FULL="$win_zstd_full" \
  >"$tmp/out" 2>&1 || { cat "$tmp/out" >&2; fail "the libzstd named on the command line did not configure"; }
