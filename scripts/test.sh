#!/usr/bin/env bash
# Installs what is missing, builds velka and runs the whole test suite.
# scripts/test.sh [preset]   (release by default; also debug, asan-ubsan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
# TSan maps its shadow memory at fixed places; address-space randomisation with many random bits
# can collide with them, so TSan runs without randomisation when setarch can turn it off.
runner=()
if [ "$preset" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
"${runner[@]}" ctest --preset "$preset"
