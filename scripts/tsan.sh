#!/usr/bin/env bash
# Builds zuvedur, orvane-sim and the end-to-end tests with ThreadSanitizer
# (build-tsan/) and runs the tests that read on several lanes at once:
# getConfigs, listDevices and workaroundSDWAN70 -collect with -parallel,
# their interrupts and the session renewal shared by the lanes. Any report
# fails the run (halt_on_error). Not part of CI (its time is spent); the
# recorded runs are in tests/TSAN.md.
#
#   tsan.sh [JOBS]    JOBS: build jobs (default 6)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-6}
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVEDUR_SANITIZE_THREAD=ON \
  >/dev/null
cmake --build "$dir" -j"$jobs" --target zuvedur orvane-sim e2e_tests
filter='GetConfigsParallel.*:ParallelReads.*:SessionExpiryTest.*'
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp ${TSAN_OPTIONS:-}"
# Newer kernels randomise more address bits than ThreadSanitizer's shadow
# map allows: run without address randomisation where setarch can.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" "$dir/bin/e2e_tests" --gtest_filter="$filter"
