#!/usr/bin/env bash
# The identifier-naming check of .clang-tidy, two files at a time:
# check-names.sh [BUILD_DIR]. Fails on any naming warning.
# It covers orvanelib/, orv-cli/, util/ and orvane-sim/ (their .cpp files and
# the headers they include) and the code the tests share: tests/support/,
# tests/unit/*.hpp and tests/e2e/harness.*. Every test file would add minutes
# to CI for names that no other file uses; CHECK_NAMES_TESTS=all adds them
# (by hand, after a change to many tests).
# clang-tidy 14 predates C++23: it reads the code as c++2b with the concepts
# level libstdc++'s <expected> asks for; the front-end errors left over are not
# this check's business, only naming warnings count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/${1:-build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "check-names: clang-tidy not found" >&2; exit 1; }
# Every build directory has its compile_commands.json (CMakeLists.txt).
[ -f "$dir/compile_commands.json" ] || cmake -S "$root" -B "$dir" >/dev/null
cd "$root"
# A header given alone is checked with the flags of a source file beside it.
filter="^$root/(orvanelib|orv-cli|util|orvane-sim|tests/support|tests/unit/[^/]*\\.hpp|tests/e2e/harness\\.)"
files=$({
  find orvanelib orv-cli util orvane-sim -name '*.cpp'
  echo tests/e2e/harness.cpp
  find tests/support -name '*.hpp'
  find tests/unit -maxdepth 1 -name '*.hpp'
  if [ "${CHECK_NAMES_TESTS:-}" = all ]; then find tests -name '*.cpp'; fi
} | sort -u)
if [ "${CHECK_NAMES_TESTS:-}" = all ]; then
  filter="^$root/(orvanelib|orv-cli|util|orvane-sim|tests)/"
fi
out=$(printf '%s\n' "$files" |
  xargs -P2 -n1 "$tidy" -p "$dir" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --header-filter="$filter" 2>/dev/null || true)
found=$(grep -A2 '\[readability-identifier-naming\]' <<<"$out" || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "check-names: names break the rules in .clang-tidy" >&2
  exit 1
fi
echo "check-names: clean"
