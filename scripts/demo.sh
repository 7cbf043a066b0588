#!/usr/bin/env bash
# Installs what building the library and the examples needs (no test, benchmark or fuzz tool
# chain), builds them in build/library/ and runs the demo of every service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset library
cmake --build --preset library
build/library/examples/velka_demo
