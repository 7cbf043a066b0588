#!/usr/bin/env bash
# Compares what libvelka.so exports with the list kept in src/exported-symbols.txt: the dynamic
# symbols it defines, demangled, one a line, sorted in the C locale, each name once (a constructor's
# or destructor's variants demangle alike). A difference fails, prints itself and the command below.
#
#   scripts/exported-symbols.sh [LIBRARY]   check LIBRARY (default build/release/src/libvelka.so)
#   scripts/exported-symbols.sh --update    build the release preset's library, rewrite the list
#
# Whoever adds, removes or changes public API runs --update and commits the list with the change,
# so the exported interface is reviewed beside the code that changes it.
set -euo pipefail
cd "$(dirname "$0")/.."
list=src/exported-symbols.txt
update_command="scripts/exported-symbols.sh --update"

exported() {
  nm --dynamic --defined-only --demangle "$1" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' | LC_ALL=C sort -u
}

if [ "${1:-}" = "--update" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target velka
  exported build/release/src/libvelka.so > "$list"
  echo "exported-symbols: wrote $(wc -l < "$list") names to $list"
  exit 0
fi

library="${1:-build/release/src/libvelka.so}"
if [ ! -f "$library" ]; then
  echo "exported-symbols: no library at $library (build it first, or name it)" >&2
  exit 2
fi
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
exported "$library" > "$actual"
if ! diff -u --label "$list (kept)" --label "$library (built)" "$list" "$actual"; then
  echo >&2
  echo "exported-symbols: $library exports other names than $list lists (diff above)." >&2
  echo "When the change of public API is meant, regenerate the list and commit it with the change:" >&2
  echo "    $update_command" >&2
  exit 1
fi
echo "exported-symbols: $library exports exactly the $(wc -l < "$list") names of $list"
