#!/usr/bin/env bash
# The layout check: every C++ file git tracks is as clang-format (with
# .clang-format) writes it. check-format.sh [--fix] rewrites them in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "check-format: clang-format not found" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -m 20 'warning:\|error:' "$report" >&2 || true
  echo "check-format: files differ from clang-format's layout; run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: clean"
