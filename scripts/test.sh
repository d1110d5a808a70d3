#!/usr/bin/env bash
# Sets everything up and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
cd "$BUILD"
ctest -j"${SATCHEL_JOBS:-$(nproc)}" --output-on-failure --timeout 1200
