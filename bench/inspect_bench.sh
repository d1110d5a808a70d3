#!/usr/bin/env bash
# Time of `satchel list` and `satchel verify` over a hostile file beside the
# anchors `cat FILE > /dev/null` and `sha256sum FILE`, measured in the same
# run.  Goal: any file of 8 MiB in under 2 s, the inspection linear in the
# file's size.  Not a test: it prints figures and ratios.
#
#   bench/inspect_bench.sh [MIB]
#
# The file (MIB MiB, default 8) is a hand-made ELF whose tables make the
# search for the attached data as costly as they can: two read-only sections
# full of places that look like attached data ('KAY' and the Zstandard magic
# number), in the first each the start of a chain of raw blocks that runs
# to the section's end without a last block, so that every place's frame
# would be walked over the same blocks; a writable section whose every slot
# could be a build configuration's pointer; and a table of relocations for
# the same.  Nothing in it is attached data, so list and verify end with
# "not a satchel launcher" after the whole search.  Each command runs
# SATCHEL_BENCH_RUNS times (default 3), alternately with the anchors, and the
# fastest run counts.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
SATCHEL="$(realpath "${SATCHEL:-$BUILD/bin/satchel}")"
MIB="${1:-8}"
RUNS="${SATCHEL_BENCH_RUNS:-3}"

die() { printf 'inspect_bench: %s\n' "$*" >&2; exit 1; }
[ -x "$SATCHEL" ] || die "no packer at $SATCHEL (build first, or set SATCHEL)"
command -v python3 >/dev/null || die "python3 is missing"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/inspect-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
FILE="$WORK/candidates.elf"

python3 - "$FILE" "$MIB" <<'PY'
import struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
total = mib << 20
HEAD = 4096
body = total - HEAD - 64 * 5
# Sizes of the four sections: 3/8 chained places, 2/8 plain places,
# 2/8 writable slots, 1/8 relocations (multiples of 24 bytes).
a = body * 3 // 8 // 12 * 12
b = body * 2 // 8 // 7 * 7
r = body // 8 // 24 * 24
w = (body - a - b - r) // 8 * 8
place = b"KAY" + struct.pack("<I", 0xFD2FB528)
# A chained place: the header and magic, a frame header (no checksum, a
# window descriptor), then a raw block of 9 bytes, not the last, which holds
# the next place's first 9 bytes: every place's walk goes on over the next.
chained = place + bytes([0x00, 0x00]) + struct.pack("<I", (9 << 3) | (0 << 1) | 0)[:3]
# Relocations: R_X86_64_RELATIVE into the writable section, addends that
# lead nowhere.
base = 0x400000
offs = [HEAD, HEAD + a, HEAD + a + b, HEAD + a + b + w]
rela = b"".join(struct.pack("<QQQ", base + offs[2] + (i * 8) % w, 8, base + 0x10000000 + i)
                for i in range(r // 24))
data = bytearray(total)
data[offs[0]:offs[0] + a] = chained * (a // 12)
data[offs[1]:offs[1] + b] = place * (b // 7)
data[offs[3]:offs[3] + r] = rela
shoff = HEAD + a + b + w + r
def section(kind, flags, offset, size):
    return struct.pack("<IIQQQQIIQQ", 0, kind, flags, base + offset, offset, size, 0, 0, 8, 0)
table = (bytes(64) + section(1, 2, offs[0], a) + section(1, 2, offs[1], b) + section(1, 3, offs[2], w)
         + section(4, 2, offs[3], r))
data[shoff:shoff + len(table)] = table
ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
data[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 2, 0x3E, 1, 0, 0, shoff, 0, 64, 56, 0, 64, 5, 0)
open(path, "wb").write(data)
PY

SIZE=$(stat -c %s "$FILE")
cat "$FILE" > /dev/null  # warm the page cache
"$SATCHEL" list "$FILE" > /dev/null 2> "$WORK/list.err" && die "list found attached data in the hand-made file"
grep -q "not a satchel launcher" "$WORK/list.err" || die "list said: $(cat "$WORK/list.err")"

now() { date +%s.%N; }
declare -A best
time_one() {  # name, command...
  local name="$1"; shift
  local t0 t1 s
  t0=$(now)
  "$@" > /dev/null 2>&1 || true
  t1=$(now)
  s=$(echo "$t1 - $t0" | bc -l)
  if [ -z "${best[$name]:-}" ] || [ "$(echo "$s < ${best[$name]}" | bc -l)" = 1 ]; then best[$name]=$s; fi
}
for run in $(seq "$RUNS"); do
  time_one cat sh -c "cat '$FILE' > /dev/null"
  time_one sha256sum sha256sum "$FILE"
  time_one list "$SATCHEL" list "$FILE"
  time_one verify "$SATCHEL" verify --quiet "$FILE"
done

printf 'file: hand-made ELF of %s bytes full of candidates, %s cores, best of %s\n' "$SIZE" "$(nproc)" "$RUNS"
printf '%-24s %10s %14s\n' "" "seconds" "/ sha256sum"
for name in cat sha256sum list verify; do
  printf '%-24s %10.3f %14.2f\n' "$name" "${best[$name]}" "$(echo "${best[$name]} / ${best[sha256sum]}" | bc -l)"
done
printf 'goal: list and verify under 2 s for 8 MiB (list %.3f s, verify %.3f s)\n' "${best[list]}" "${best[verify]}"
