#!/usr/bin/env bash
# Packing time and compressed size of `satchel pack` beside the anchor
#   tar -cf - DIR | zstd -19 --long=27 -T0
# over the same files, measured in the same run.  Goal: at most the anchor's
# time and at most 1% more bytes.  Not a test: it prints figures and ratios.
#
#   bench/pack_bench.sh [DIR [ENTRY]]
#
# DIR defaults to the mingw-w64 runtime tree (/usr/x86_64-w64-mingw32: headers,
# import libraries and DLLs, a real tree of about 900 files that every build
# machine has).  Only its regular files are compared: they are copied into a
# staging tree first, because tar archives symbolic links as links while the
# packer carries files.  ENTRY (relative to DIR) must be a program the
# linux-x64 launcher can run; without it a two-line script, satchel-bench-run,
# is added to the staging tree (both sides carry it) and is the entry.  Both sides read from the page cache, which is warmed first; each is run
# SATCHEL_BENCH_RUNS times (default 2), alternately, and the fastest run counts.
# On a machine shared with other work, the times vary: compare in one run only.
#
# SATCHEL_BEFORE=PACKER adds another packer to the alternation (for instance
# the one of bc2eb59, whose compressor left the size of its jobs to zstd: one
# job for a payload under 64 MiB), and the ratios of today's packer to it.
# Goal at level 19 on 15 cores: at most 0.25 of its time, at most 1.01 of its size.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
SATCHEL="$(realpath "${SATCHEL:-$BUILD/bin/satchel}")"
DIR="${1:-/usr/x86_64-w64-mingw32}"
RUNS="${SATCHEL_BENCH_RUNS:-2}"
BEFORE="${SATCHEL_BEFORE:-}"
LEVEL="${SATCHEL_BENCH_LEVEL:-19}"

die() { printf 'pack_bench: %s\n' "$*" >&2; exit 1; }
[ -x "$SATCHEL" ] || die "no packer at $SATCHEL (build first, or set SATCHEL)"
[ -d "$DIR" ] || die "no directory $DIR"
command -v zstd >/dev/null || die "zstd is missing"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/pack-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
STAGE="$WORK/tree"
mkdir -p "$STAGE"
(cd "$DIR" && find . -type f -print0 | xargs -0 cp --parents -t "$STAGE")
ENTRY="${2:-}"
if [ -z "$ENTRY" ]; then
  ENTRY=satchel-bench-run
  printf '#!/bin/sh\nexit 0\n' > "$STAGE/$ENTRY"
fi
FILES=$(find "$STAGE" -type f | wc -l)
BYTES=$(find "$STAGE" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
find "$STAGE" -type f -print0 | xargs -0 cat > /dev/null  # warm the page cache

now() { date +%s.%N; }
best_anchor="" best_packer="" best_before=""
for run in $(seq "$RUNS"); do
  t0=$(now)
  tar -C "$STAGE" -cf - . | zstd -q -"$LEVEL" --long=27 -T0 -c > "$WORK/anchor.tar.zst"
  t1=$(now)
  "$SATCHEL" pack "$STAGE" --entry "$ENTRY" --output "$WORK/launcher" --target linux-x64 --level "$LEVEL" --quiet --shipped
  t2=$(now)
  if [ -n "$BEFORE" ]; then
    "$BEFORE" pack "$STAGE" --entry "$ENTRY" --output "$WORK/before" --target linux-x64 --level "$LEVEL" --quiet
    b=$(echo "$(now) - $t2" | bc -l)
    if [ -z "$best_before" ] || [ "$(echo "$b < $best_before" | bc -l)" = 1 ]; then best_before=$b; fi
  fi
  a=$(echo "$t1 - $t0" | bc -l) p=$(echo "$t2 - $t1" | bc -l)
  if [ -z "$best_anchor" ] || [ "$(echo "$a < $best_anchor" | bc -l)" = 1 ]; then best_anchor=$a; fi
  if [ -z "$best_packer" ] || [ "$(echo "$p < $best_packer" | bc -l)" = 1 ]; then best_packer=$p; fi
done

anchor_size=$(stat -c %s "$WORK/anchor.tar.zst")
# The frame's size, from the packer's own listing; the launcher adds the program around it.
frame_size=$("$SATCHEL" list --quiet "$WORK/launcher" | tail -n 1 | sed -n 's/.*compressed \([0-9]*\) bytes.*/\1/p')
launcher_size=$(stat -c %s "$WORK/launcher")
"$SATCHEL" verify --quiet "$WORK/launcher" > /dev/null || die "the launcher does not verify"

printf 'tree: %s (%s files, %s bytes), entry %s, level %s, %s cores, best of %s\n' \
  "$DIR" "$FILES" "$BYTES" "$ENTRY" "$LEVEL" "$(nproc)" "$RUNS"
printf '%-44s %10s %14s\n' "" "seconds" "bytes"
printf '%-44s %10.2f %14s\n' "tar | zstd -$LEVEL --long=27 -T0" "$best_anchor" "$anchor_size"
printf '%-44s %10.2f %14s\n' "satchel pack (frame; linking included)" "$best_packer" "$frame_size"
printf '%-44s %10s %14s\n' "satchel pack (whole launcher)" "" "$launcher_size"
printf 'time ratio %.3f (goal <= 1), size ratio %.4f (goal <= 1.01)\n' \
  "$(echo "$best_packer / $best_anchor" | bc -l)" "$(echo "$frame_size / $anchor_size" | bc -l)"
if [ -n "$BEFORE" ]; then
  before_size=$("$SATCHEL" list --quiet "$WORK/before" | tail -n 1 | sed -n 's/.*compressed \([0-9]*\) bytes.*/\1/p')
  printf '%-44s %10.2f %14s\n' "$BEFORE (frame)" "$best_before" "$before_size"
  printf 'against it: time ratio %.3f (goal <= 0.25), size ratio %.4f (goal <= 1.01)\n' \
    "$(echo "$best_packer / $best_before" | bc -l)" "$(echo "$frame_size / $before_size" | bc -l)"
fi
