#!/usr/bin/env bash
# The benchmark table in one command:
#
#   bash bench/run.sh [--reps N] [--only GROUPS] [--no-wine] [--level N]
#
# Installs what is missing (scripts/setup.sh), builds the packer, both launcher
# images and the measuring tools into build-bench/ (Release), and the packer of
# the last commit that linked launchers with a toolchain, prepares the
# trees from files the machine already has, and prints one table: every figure
# beside its anchor, measured in the same run (bench/README.md says how).
# Takes about 15 minutes on 15 cores; the scratch space (build-bench/bench-work)
# needs about 8 GB.  Not part of the test command.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BENCH_BUILD:-$ROOT/build-bench}"
WORK="${SATCHEL_BENCH_WORK:-$BUILD/bench-work}"
JOBS="${SATCHEL_JOBS:-$(nproc)}"

# The Windows launcher images need a libzstd built for them; setup.sh makes one
# below the build directory it is given, unless one is named here.
export SATCHEL_BUILD_DIR="$BUILD"
bash "$ROOT/scripts/setup.sh"
WIN_ZSTD="${SATCHEL_WIN_ZSTD:-$BUILD/deps/zstd-mingw}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSATCHEL_WIN_ZSTD="$WIN_ZSTD" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target satchel crc32_bench benchtool hello_linux hello_windows >/dev/null

# The groups asked for (--only GROUPS, else all): the packers of earlier
# commits below are built only for the groups that use them.
ONLY=""
prev=""
for a in "$@"; do
  case "$a" in --only=*) ONLY="${a#--only=}" ;; esac
  [ "$prev" = "--only" ] && ONLY="$a"
  prev="$a"
done
wants() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }

# The packer of the last commit that still linked every launcher with the
# toolchain (the "writer" rows set it against today's), from this repository's
# own history into build-bench/linker, built once.
LINKER_REV=876ca19
LINKER="$BUILD/linker"
if wants writer && [ ! -x "$LINKER/build/bin/satchel" ]; then
  rm -rf "$LINKER/src"
  mkdir -p "$LINKER/src"
  git -C "$ROOT" archive "$LINKER_REV" | tar -x -C "$LINKER/src"
  cmake -S "$LINKER/src" -B "$LINKER/build" -DCMAKE_BUILD_TYPE=Release -DSATCHEL_WIN_ZSTD="$WIN_ZSTD" \
    -DBUILD_TESTING=OFF -DSATCHEL_BENCH=OFF >/dev/null
  cmake --build "$LINKER/build" -j"$JOBS" --target satchel >/dev/null
fi

# The packer of the last commit whose compressor left the size of its jobs to
# zstd (one job for a payload under 64 MiB at level 19): the "cores" rows set
# it against today's.  Built once, like the one above.
BEFORE_REV=bc2eb59
BEFORE="$BUILD/before-jobs"
if wants cores && [ ! -x "$BEFORE/build/bin/satchel" ]; then
  rm -rf "$BEFORE/src"
  mkdir -p "$BEFORE/src"
  git -C "$ROOT" archive "$BEFORE_REV" | tar -x -C "$BEFORE/src"
  cmake -S "$BEFORE/src" -B "$BEFORE/build" -DCMAKE_BUILD_TYPE=Release -DSATCHEL_WIN_ZSTD="$WIN_ZSTD" \
    -DSATCHEL_WIN_ZSTD_FULL="${SATCHEL_WIN_ZSTD_FULL:-$BUILD/deps/zstd-mingw-full}" \
    -DBUILD_TESTING=OFF -DSATCHEL_BENCH=OFF >/dev/null
  cmake --build "$BEFORE/build" -j"$JOBS" --target satchel >/dev/null
fi

# Debian's own Python: its standard library is one of the trees.
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
exec "$PYTHON" "$ROOT/bench/bench.py" --build "$BUILD" --work "$WORK" --linker-satchel "$LINKER/build/bin/satchel" \
  --before-satchel "$BEFORE/build/bin/satchel" "$@"
