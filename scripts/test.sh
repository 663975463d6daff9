#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs the dependencies, builds,
# runs every unit and end-to-end test, then runs them all once more under
# AddressSanitizer + UndefinedBehaviorSanitizer, runs a short fuzzing pass over
# every decoder of outside input, and smoke-runs the benchmarks.
# The layout check (scripts/check-format.sh) comes first, the naming check
# (scripts/check-names.sh) follows the first test pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

started=$(date +%s)
# Each step's heading says how long the run has taken so far.
step() { echo "== [$(($(date +%s) - started)) s] $*"; }

bash scripts/install-deps.sh

step "layout check (clang-format)"
bash scripts/check-format.sh

step "build (build/)"
# A warning fails CI's builds; local builds only show it.
bash scripts/build.sh build -DZUVEDUR_WERROR=ON
step "tests"
(cd build && ctest --output-on-failure -j2 --timeout 300)
step "naming check (clang-tidy)"
bash scripts/check-names.sh build

step "build with sanitizers (build-asan/)"
# Line tables are all a sanitizer's report needs (file:line in every frame),
# and they compile noticeably faster than full debug information.
bash scripts/build.sh build-asan -DZUVEDUR_SANITIZE=ON -DZUVEDUR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
step "tests under ASan+UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2 --timeout 600)

step "fuzzing pass (build-fuzz/, ${ZUVEDUR_FUZZ_SECONDS:-5} s per target, corpus replayed)"
bash scripts/fuzz.sh "${ZUVEDUR_FUZZ_SECONDS:-5}"

step "benchmark smoke runs"
for b in bench/*/run.sh; do
  [ -f "$b" ] || continue
  echo "-- $b --smoke"
  bash "$b" --smoke
done
step "all tests passed"
