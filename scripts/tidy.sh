#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the library's sources (and, through its
# header filter, the library's headers). Fails on any finding, and on a .clang-tidy whose check
# list enables no check of a group it names (a missing comma turns whole groups off silently).
# Uses the compile commands of the clang preset, which it configures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset clang >/dev/null
db=build/clang
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

mapfile -t sources < <(git ls-files 'src/*.cpp')
enabled=$(clang-tidy -p "$db" --list-checks "${sources[0]}")
for group in bugprone performance concurrency; do
  if ! grep -q "^ *$group-" <<< "$enabled"; then
    echo "tidy: .clang-tidy enables no $group-* check; read its Checks line" >&2
    exit 1
  fi
done

echo "tidy: $(grep -c '^    ' <<< "$enabled") checks on ${#sources[@]} sources, $jobs at a time"
if ! printf '%s\0' "${sources[@]}" |
     xargs -0 -n 1 -P "$jobs" clang-tidy -p "$db" --quiet --warnings-as-errors='*' 2> "$db/tidy.log"; then
  grep -v -E '^[0-9]+ warnings? generated\.$' "$db/tidy.log" >&2 || true
  echo "tidy: clang-tidy reported the findings above" >&2
  exit 1
fi
echo "tidy: no findings"
