#!/usr/bin/env bash
# Fuzzes the launcher core around arbitrary attached data (tests/fuzz/harness.cpp,
# the libFuzzer target satchel_fuzz) and the packer's inspection code around
# arbitrary files (inspect_harness.cpp, satchel_fuzz_inspect), built with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into fuzz/ below the
# build directory ($SATCHEL_BUILD_DIR, default build/; or $SATCHEL_FUZZ_BUILD_DIR).
#
#   scripts/fuzz.sh                      a short run (75 s: 50 s core, 25 s inspection), as the test suite does
#   scripts/fuzz.sh --long SECONDS       a longer run, split between the harnesses the same way
#   scripts/fuzz.sh --long SECONDS --jobs N   ... each harness in N processes (libFuzzer's fork mode)
#   scripts/fuzz.sh --merge              minimise what the runs found into the kept corpus
#                                        (tests/fuzz/corpus/core and corpus/inspect)
#
# Each harness starts from its corpus of earlier runs in build/fuzz/corpus/,
# its seeds (made here; for the inspection harness also real launchers of both
# targets, packed with the build's satchel), the kept corpus in
# tests/fuzz/corpus/ and its regressions (tests/fuzz/regressions,
# regressions-inspect); new inputs go to build/fuzz/corpus/.  A finding ends
# the run with a non-zero status; its input is in build/fuzz/artifacts/ (copy
# it to the regressions once it is mended, so that fuzz.replay or
# fuzz.inspect.replay keeps it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
FUZZ_BUILD="${SATCHEL_FUZZ_BUILD_DIR:-$BUILD/fuzz}"
JOBS="${SATCHEL_JOBS:-$(nproc)}"
TIME=75
FORKS=0
MERGE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --long) TIME="${2:?--long needs a number of seconds}"; shift 2 ;;
    --jobs) FORKS="${2:?--jobs needs a number}"; shift 2 ;;
    --merge) MERGE=1; shift ;;
    *) echo "usage: scripts/fuzz.sh [--long SECONDS] [--jobs N] | --merge" >&2; exit 2 ;;
  esac
done

say() { printf 'fuzz: %s\n' "$*"; }

# AddressSanitizer keeps 32 MiB of freed memory from reuse (not 256): far more
# than one input frees, and each input starts the launcher core afresh, so a
# use after a free still finds its block there, while the allocator reuses
# memory that is still mapped instead of faulting in new pages.  Stacks of 5
# frames name where a block was allocated and freed; replay a finding with
# ASAN_OPTIONS=malloc_context_size=30 for whole ones.  ASAN_OPTIONS set by
# the caller is kept.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32:malloc_context_size=5}"

mkdir -p "$FUZZ_BUILD"
build_log="$FUZZ_BUILD/build.log"
if ! { if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
         CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_BUILD" -DSATCHEL_FUZZ=ON -DSATCHEL_BENCH=OFF \
           -DSATCHEL_WIN_ZSTD="$BUILD/deps/zstd-mingw" -DSATCHEL_WIN_ZSTD_FULL="$BUILD/deps/zstd-mingw-full"
       fi
       cmake --build "$FUZZ_BUILD" -j"$JOBS" --target satchel_fuzz satchel_fuzz_inspect make_seeds; } >"$build_log" 2>&1; then
  cat "$build_log"
  say "building the fuzz targets failed"
  exit 1
fi

# Seeds, made fresh each time.
seeds="$FUZZ_BUILD/seeds"
rm -rf "$seeds"
"$FUZZ_BUILD/tests/fuzz/make_seeds" "$seeds/core"
"$FUZZ_BUILD/tests/fuzz/make_seeds" --inspect "$seeds/inspect"
packer="$BUILD/bin/satchel"
if [ -x "$packer" ]; then
  sh "$ROOT/tests/fuzz/make_launchers.sh" "$FUZZ_BUILD/tests/fuzz/make_seeds" "$packer" "$FUZZ_BUILD/launchers"
  cp "$FUZZ_BUILD/launchers"/* "$seeds/inspect/"
else
  say "no packer at $packer: the inspection harness starts without real launchers"
fi

# The kept corpus: what earlier long runs found, minimised, without the
# seeds (made here each time) or inputs over 16 KiB (the real launchers and
# what was made from them, which the seeds bring back), so that the
# repository stays small and the replay quick.
if [ "$MERGE" = 1 ]; then
  for h in core inspect; do
    bin="$FUZZ_BUILD/bin/satchel_fuzz"; [ "$h" = inspect ] && bin="$FUZZ_BUILD/bin/satchel_fuzz_inspect"
    kept="$ROOT/tests/fuzz/corpus/$h"
    out="$FUZZ_BUILD/merged-$h"
    rm -rf "$out" && mkdir -p "$out" "$FUZZ_BUILD/corpus/$h"
    "$bin" -merge=1 -max_len=1048576 -timeout=20 -rss_limit_mb=2560 -detect_leaks=0 "$out" \
      "$seeds/$h" "$kept" "$FUZZ_BUILD/corpus/$h" >"$FUZZ_BUILD/merge-$h.log" 2>&1
    for s in "$seeds/$h"/*; do rm -f "$out/$(sha1sum <"$s" | cut -d' ' -f1)"; done
    find "$out" -type f -size +16k -delete
    find "$kept" -type f ! -name .gitkeep -delete
    cp "$out"/* "$kept"/ 2>/dev/null || true
    say "$h: kept corpus of $(find "$kept" -type f ! -name .gitkeep | wc -l) inputs, $(du -sk "$kept" | cut -f1) KiB"
  done
  exit 0
fi

status=0
results=()
total_runs=0
# run NAME BINARY SECONDS MAX_LEN REGRESSIONS
run() {
  local name="$1" bin="$2" time="$3" max_len="$4" regressions="$5"
  local corpus="$FUZZ_BUILD/corpus/$name" artifacts="$FUZZ_BUILD/artifacts/$name" log="$FUZZ_BUILD/fuzz-$name.log"
  mkdir -p "$corpus" "$artifacts"
  # Inputs are chosen less often the longer they take: a run of the core
  # that makes a tree or writes files costs ten to a hundred times one that
  # ends in the decoder, and would otherwise take most of the time (twice the
  # inputs a second, with the harness's budget of directory and file calls).
  local args=(-max_total_time="$time" -max_len="$max_len" -timeout=20 -rss_limit_mb=2560 -detect_leaks=0
              -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$artifacts/")
  local procs=1
  [ "$FORKS" -gt 0 ] && args+=(-fork="$FORKS" -ignore_crashes=0) && procs="$FORKS"
  say "$name: running for ${time} s in $procs process(es) (log: $log)"
  local s=0
  "$bin" "${args[@]}" "$corpus" "$seeds/$name" "$ROOT/tests/fuzz/corpus/$name" "$regressions" >"$log" 2>&1 || s=$?
  # Executions: the final statistics, or in fork mode the last progress line.
  local runs
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n1 || true)"
  if [ -z "$runs" ] || [ "$runs" = 0 ]; then runs="$(grep -o '^#[0-9]*' "$log" | tail -n1 | tr -d '#' || true)"; fi
  runs="${runs:-0}"
  total_runs=$((total_runs + runs))
  if [ "$s" -ne 0 ]; then
    say "$name: FINDING after $runs executions (status $s):"
    grep -E 'fuzz finding|ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 20 || true
    tail -n 60 "$log"
    status=1
    results+=("$name: a finding")
    return
  fi
  results+=("$name: $runs executions in $time s, $((runs / time / procs)) a second per process, corpus of $(ls "$corpus" | wc -l) inputs, no finding")
}

core_time=$((TIME * 2 / 3)); [ "$core_time" -lt 1 ] && core_time=1
inspect_time=$((TIME - core_time)); [ "$inspect_time" -lt 1 ] && inspect_time=1
run core "$FUZZ_BUILD/bin/satchel_fuzz" "$core_time" 16384 "$ROOT/tests/fuzz/regressions"
run inspect "$FUZZ_BUILD/bin/satchel_fuzz_inspect" "$inspect_time" 1048576 "$ROOT/tests/fuzz/regressions-inspect"
for r in "${results[@]}"; do say "$r"; done
say "$total_runs executions in all"
if [ "$status" -ne 0 ]; then
  say "0 passed, 1 failed"
  exit 1
fi
say "1 passed, 0 failed"
