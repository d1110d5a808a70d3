#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the linux-x64 suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run of
# the launcher core and of the packer's inspection code (build/fuzz), then
# every test of the ordinary build (both targets, Windows launchers under Wine).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SATCHEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
echo "== sanitizer pass (linux-x64)"
bash "$ROOT/scripts/sanitize.sh"
echo "== short fuzz run"
bash "$ROOT/scripts/fuzz.sh"
echo "== the whole suite"
cd "$BUILD"
ctest -j"${SATCHEL_JOBS:-$(nproc)}" --output-on-failure --timeout 1200
