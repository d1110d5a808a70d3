#!/usr/bin/env bash
# Configures and builds satchel into build/ (or $SATCHEL_BUILD_DIR).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
JOBS="${SATCHEL_JOBS:-$(nproc)}"
args=(-S "$ROOT" -B "$BUILD")
[ -n "${CI:-}" ] && args+=(-DSATCHEL_WERROR=ON)
if [ ! -f "$BUILD/CMakeCache.txt" ] || [ -n "${CI:-}" ]; then
  cmake "${args[@]}" >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS"
