#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang with libFuzzer, ASan and UBSan)
# and runs each in turn, one at a time:
#
#   fuzz.sh [SECONDS]     every target for SECONDS (default 20), starting from
#                         its committed corpus (fuzz/corpus/<target>/)
#   fuzz.sh 0 | --replay  only replays the committed corpus
#   fuzz.sh --seeds       rebuilds the committed corpus from the test data
#                         (fuzz/seeds.py), keeping inputs that add coverage
#
# FUZZ_TARGETS="fuzz_base64 fuzz_text" limits the run to those targets;
# FUZZ_RUNS=N also ends each target after N executions (the long runs use
# 10000000 with 1800 seconds: whichever comes first).
# New inputs found by a run stay in build-fuzz/corpus/<target>/; crashes,
# timeouts and out-of-memory inputs land in build-fuzz/artifacts/<target>/.
# One summary line per target; the status is 1 when any target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=run
seconds=${1:-20}
case "$seconds" in
  --replay | 0) mode=replay ;;
  --seeds) mode=seeds ;;
  *[!0-9]* | "") echo "usage: $0 [SECONDS|0|--replay|--seeds]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh --fuzz
build=$root/build-fuzz
# Line tables are all a finding's stack trace needs.
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -DZUVEDUR_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers >/dev/null

# The dictionaries of each target (concatenated when several).
dictionaries() {
  case "$1" in
    fuzz_answers | fuzz_session | fuzz_proxy_reply | fuzz_device_row | fuzz_list_filter) echo fuzz/dict/json.dict ;;
    fuzz_sdwan) echo fuzz/dict/sdwan.dict fuzz/dict/json.dict ;;
    fuzz_flags) echo fuzz/dict/flags.dict ;;
    fuzz_text) echo fuzz/dict/text.dict ;;
    fuzz_profiles) echo fuzz/dict/toml.dict ;;
  esac
}

# Every input gets at most 10 s and the process 2 GB: a small input that
# needs more is a finding.
limits=(-rss_limit_mb=2048 -timeout=10)
[ -n "${FUZZ_RUNS:-}" ] && limits+=(-runs="$FUZZ_RUNS")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

stat() { { grep -m1 "^stat::$1:" "$2" || true; } | awk '{print $2}'; }

targets=${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}
if [ "$mode" = seeds ]; then
  raw=$(mktemp -d)
  trap 'rm -rf "$raw"' EXIT
  python3 fuzz/seeds.py "$raw"
fi

failed=0
for target in $targets; do
  bin=$build/bin/$target
  corpus=fuzz/corpus/$target
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$work" "$artifacts" "$(dirname "$log")"
  dict=$build/dict/$target.dict
  mkdir -p "$(dirname "$dict")"
  : >"$dict"
  for d in $(dictionaries "$target"); do cat "$d" >>"$dict"; done
  dictArg=()
  [ -s "$dict" ] && dictArg=(-dict="$dict")

  start=$(date +%s)
  status=0
  case "$mode" in
    replay)
      "$bin" "${limits[@]}" -runs=0 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" >"$log" 2>&1 || status=$?
      ;;
    seeds)
      "$bin" "${limits[@]}" -merge=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$raw/$target" "$work" >"$log" 2>&1 || status=$?
      ;;
    run)
      "$bin" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 "${dictArg[@]}" \
        -artifact_prefix="$artifacts/" "$work" "$corpus" >"$log" 2>&1 || status=$?
      ;;
  esac
  elapsed=$(($(date +%s) - start))

  findings=$(find "$artifacts" -type f -newermt "@$start" | wc -l)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(stat number_of_executed_units "$log")
  rate=$(stat average_exec_per_sec "$log")
  rss=$(stat peak_rss_mb "$log")
  verdict=ok
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    verdict="FAILED (status $status; see $log)"
    failed=1
  fi
  printf '%-18s %4ss  execs %-10s exec/s %-7s cov %-5s ft %-6s rss %4sMB  corpus %-5s findings %s  %s\n' \
    "$target" "$elapsed" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${rss:--}" \
    "$(find "$corpus" -type f | wc -l)" "$findings" "$verdict"
done
exit $failed
