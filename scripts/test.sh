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
# The PostgreSQL tests run against a private server, stopped whatever the outcome (also on Ctrl-C).
# They must not skip here: VELKA_TEST_POSTGRES_REQUIRED turns a missing server into a failure.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/velka-pg.XXXXXX")
trap 'scripts/postgres-server.sh stop "$pg_dir"' EXIT
trap 'exit 130' INT TERM
scripts/postgres-server.sh start "$pg_dir"
VELKA_TEST_POSTGRES=$(cat "$pg_dir/url")
export VELKA_TEST_POSTGRES VELKA_TEST_POSTGRES_CTL="$pg_dir/ctl" VELKA_TEST_POSTGRES_REQUIRED=1
"${runner[@]}" ctest --preset "$preset"
