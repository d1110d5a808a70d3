#!/usr/bin/env bash
# Builds $SATCHEL_BUILD_DIR/asan (build/asan by default; or
# $SATCHEL_ASAN_BUILD_DIR) with AddressSanitizer and
# UndefinedBehaviorSanitizer (-DSATCHEL_SANITIZE=ON): the packer, the tests and
# the linux-x64 launcher image, so that every linux-x64 launcher the tests
# pack is sanitized too.  Then runs the linux-x64 part of the test suite there;
# the Windows launcher tests (their names hold "windows") are left to the
# ordinary build, since Wine runs exes that no sanitizer instruments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
ASAN_BUILD="${SATCHEL_ASAN_BUILD_DIR:-$BUILD/asan}"
JOBS="${SATCHEL_JOBS:-$(nproc)}"

if [ ! -f "$ASAN_BUILD/CMakeCache.txt" ] || [ -n "${CI:-}" ]; then
  cmake -S "$ROOT" -B "$ASAN_BUILD" -DSATCHEL_SANITIZE=ON -DSATCHEL_BENCH=OFF \
    -DSATCHEL_WIN_ZSTD="$BUILD/deps/zstd-mingw" -DSATCHEL_WIN_ZSTD_FULL="$BUILD/deps/zstd-mingw-full" >/dev/null
fi
cmake --build "$ASAN_BUILD" -j"$JOBS" >/dev/null
cd "$ASAN_BUILD"
# Leaks are not findings in the test programs either (gtest death tests and
# the fake's forked runs end without cleaning up).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest -j"$JOBS" --output-on-failure --timeout 1200 -E '^integration\..*[Ww]indows|^memcheck\.'
