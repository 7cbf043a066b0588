#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from its seed
# corpus in fuzz/corpus/<name>/ (new inputs go to a scratch copy, never into the repository).
# Fails when any target reports a finding, and keeps the input that caused it in
# build/fuzz/findings/ (printed, with the command that replays it, and in base64 when it is small,
# so that a CI log alone carries it).
# scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
scripts/install-deps.sh
cmake --preset fuzz
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
mkdir -p "$findings"
status=0
shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzzer)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzzer)
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  echo "fuzz: $name for ${seconds}s"
  touch "$work/$name.start"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/$name-" "$work/$name" > "$work/$name.log" 2>&1; then
    echo "fuzz: $name FOUND A PROBLEM:" >&2
    tail -n 60 "$work/$name.log" >&2
    cp "$work/$name.log" "$findings/$name.log"
    # Only what this run wrote; inputs of earlier runs stay, but are not reported again.
    find "$findings" -maxdepth 1 -type f -name "$name-*" -newer "$work/$name.start" |
    while read -r input; do
      echo "fuzz: the input is kept as $input; replay it with: $bin $input" >&2
      if [ "$(stat -c %s "$input")" -le 4096 ]; then
        echo "fuzz: the input in base64:" >&2
        base64 "$input" >&2
      fi
    done
    status=1
  else
    grep -E '^(Done|#[0-9]+ +DONE)' "$work/$name.log" | tail -n 1 || true
  fi
done
exit $status
