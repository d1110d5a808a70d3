#!/usr/bin/env bash
# Fuzzes the launcher core around arbitrary attached data (tests/fuzz): the
# libFuzzer target satchel_fuzz, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into fuzz/ below the build directory
# ($SATCHEL_BUILD_DIR, default build/; or $SATCHEL_FUZZ_BUILD_DIR).
#
#   scripts/fuzz.sh                       a short run (75 s), as the test suite does
#   scripts/fuzz.sh --long SECONDS        a longer run
#   scripts/fuzz.sh --long SECONDS --jobs N   ... in N processes (libFuzzer's fork mode)
#
# The corpus grows in build/fuzz/corpus and is kept between runs; each run
# starts from it, the seed corpus and tests/fuzz/regressions.  A finding ends
# the run with a non-zero status; its input is in build/fuzz/artifacts/ (copy
# it to tests/fuzz/regressions once it is mended, so that fuzz.replay keeps it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
FUZZ_BUILD="${SATCHEL_FUZZ_BUILD_DIR:-$BUILD/fuzz}"
JOBS="${SATCHEL_JOBS:-$(nproc)}"
TIME=75
FORKS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --long) TIME="${2:?--long needs a number of seconds}"; shift 2 ;;
    --jobs) FORKS="${2:?--jobs needs a number}"; shift 2 ;;
    *) echo "usage: scripts/fuzz.sh [--long SECONDS] [--jobs N]" >&2; exit 2 ;;
  esac
done

say() { printf 'fuzz: %s\n' "$*"; }

mkdir -p "$FUZZ_BUILD"
build_log="$FUZZ_BUILD/build.log"
if ! { if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
         CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_BUILD" -DSATCHEL_FUZZ=ON -DSATCHEL_BENCH=OFF \
           -DSATCHEL_WIN_ZSTD="$BUILD/deps/zstd-mingw"
       fi
       cmake --build "$FUZZ_BUILD" -j"$JOBS" --target satchel_fuzz make_seeds; } >"$build_log" 2>&1; then
  cat "$build_log"
  say "building the fuzz target failed"
  exit 1
fi

corpus="$FUZZ_BUILD/corpus"
seeds="$FUZZ_BUILD/seeds"
artifacts="$FUZZ_BUILD/artifacts"
log="$FUZZ_BUILD/fuzz.log"
mkdir -p "$corpus" "$artifacts"
rm -rf "$seeds"
"$FUZZ_BUILD/tests/fuzz/make_seeds" "$seeds"

args=(-max_total_time="$TIME" -max_len=16384 -timeout=20 -rss_limit_mb=2560 -detect_leaks=0
      -print_final_stats=1 -artifact_prefix="$artifacts/")
[ "$FORKS" -gt 0 ] && args+=(-fork="$FORKS" -ignore_crashes=0)
say "running for ${TIME} s (log: $log)"
status=0
"$FUZZ_BUILD/bin/satchel_fuzz" "${args[@]}" "$corpus" "$seeds" "$ROOT/tests/fuzz/regressions" >"$log" 2>&1 || status=$?

# Executions: the final statistics, or in fork mode the last progress line.
runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n1 || true)"
if [ -z "$runs" ] || [ "$runs" = 0 ]; then runs="$(grep -o '^#[0-9]*' "$log" | tail -n1 | tr -d '#' || true)"; fi
if [ "$status" -ne 0 ]; then
  say "FINDING after ${runs:-?} executions (status $status):"
  grep -E 'satchel fuzz finding|ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 20 || true
  tail -n 60 "$log"
  say "0 passed, 1 failed"
  exit 1
fi
say "${runs:-?} executions in ${TIME} s, corpus of $(ls "$corpus" | wc -l) inputs, no finding"
say "1 passed, 0 failed"
