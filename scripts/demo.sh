#!/usr/bin/env bash
# Installs what is missing, builds velka and runs the demo of every service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target velka_demo
build/release/examples/velka_demo
