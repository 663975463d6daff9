#!/bin/sh
# Latency benchmark: a server that takes DELAY ms to answer each request
# (default 50), 200 ADOMs. listDevices (50 devices per ADOM) and
# workaroundSDWAN70 -collect (each ADOM the demo fleet's "branch" SD-WAN
# configuration) run with -parallel 1 and -parallel 8 in alternated pairs
# (the order swapped every round); each pair's outputs must be identical
# (the document but its generated time), and the ratios are taken pair by
# pair.
#
# usage: bench/latency/run.sh [--smoke] [--runs N] [--adoms N] [--devices M]
#                             [--delay MS] [--lanes N] [BUILD_DIR]
#   --smoke     3 ADOMs of 2 devices, 5 ms, one pair each: a quick check for CI
#   --runs N    pairs per command (default 3)
#   --lanes N   the -parallel compared with 1 (default 8)
#   --only list|collect   one of the two commands
#   BUILD_DIR   where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
adoms=200
per_adom=50
delay=50
runs=3
lanes=8
only=
bench_smoke() { adoms=3; per_adom=2; delay=5; runs=1; }
. "$root/bench/lib.sh"
bench_args "runs adoms devices=per_adom delay lanes only" "" "$@"
bench_init
python3 "$here/gen_fleets.py" "$work/list.json" "$work/collect.json" "$adoms" "$per_adom" \
  "$user" "$password" "$delay"

median() { # file column
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# run_pairs NAME OUTPUT-FILTER ARGS...: -parallel 1 and -parallel $lanes in
# alternated pairs; "<wall> <rss> <cpu>" per run in $work/NAME.1 and
# $work/NAME.N, the output (through the filter) compared within each pair.
run_pairs() {
  name=$1 filter=$2
  shift 2
  : >"$work/$name.1"
  : >"$work/$name.N"
  r=1
  while [ "$r" -le "$runs" ]; do
    if [ $((r % 2)) -eq 1 ]; then order="1 $lanes"; else order="$lanes 1"; fi
    for n in $order; do
      # shellcheck disable=SC2086
      result=$(timed_run "$zuvedur" $login "$@" -parallel "$n")
      [ "$n" -eq 1 ] && echo "$result" >>"$work/$name.1" || echo "$result" >>"$work/$name.N"
      $filter "$n"
    done
    if ! cmp -s "$work/got.1" "$work/got.$lanes"; then
      echo "$name: -parallel 1 and -parallel $lanes differ" >&2
      diff "$work/got.1" "$work/got.$lanes" | head -n 20 >&2
      exit 1
    fi
    r=$((r + 1))
  done
  paste "$work/$name.1" "$work/$name.N" |
    awk '{ printf "%.4f %.4f\n", $1 / $4, $5 / $2 }' >"$work/$name.ratios"
}

# The listing and the log (times taken out) of the run just made.
keep_listing() {
  { cat "$work/out.txt"; sed 's/^\[[0-9-]* [0-9:]* [+-][0-9]*/[T/' "$work/err.txt"; } >"$work/got.$1"
}
# The document but its collection time, and the log (times taken out).
keep_document() {
  { sed 's/generated="[0-9]*"/generated=""/' "$work/sdwan.xml"
    sed 's/^\[[0-9-]* [0-9:]* [+-][0-9]*/[T/' "$work/err.txt"; } >"$work/got.$1"
  rm -f "$work/sdwan.xml"
}

lines=-
if [ "$only" != collect ]; then
  start_sim "$work/list.json"
  login="-host 127.0.0.1 -port $port -user $user -password $password"
  run_pairs list keep_listing listDevices
  lines=$(wc -l <"$work/out.txt")
  stop_sim
fi
if [ "$only" != list ]; then
  start_sim "$work/collect.json"
  login="-host 127.0.0.1 -port $port -user $user -password $password"
  run_pairs collect keep_document workaroundSDWAN70 -collect -file "$work/sdwan.xml"
  stop_sim
fi

echo "fleet: $adoms ADOMs, $per_adom devices each ($lines table lines); every answer after $delay ms; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %12s %8s %10s %10s\n' "run (median of $runs pairs)" "wall s" "peak RSS KiB" "CPU s" "speed-up" "RSS ratio"
row() { # label file ratios-file
  if [ -n "${3:-}" ]; then
    speed=$(median "$3" 1)
    rss=$(median "$3" 2)
  else
    speed=1
    rss=1
  fi
  printf '%-34s %8s %12s %8s %10.2f %10.2f\n' "$1" "$(median "$2" 1)" "$(median "$2" 2)" \
    "$(median "$2" 3)" "$speed" "$rss"
}
if [ "$only" != collect ]; then
  row "listDevices -parallel 1" "$work/list.1"
  row "listDevices -parallel $lanes" "$work/list.N" "$work/list.ratios"
fi
if [ "$only" != list ]; then
  row "-collect -parallel 1" "$work/collect.1"
  row "-collect -parallel $lanes" "$work/collect.N" "$work/collect.ratios"
fi
echo "outputs and logs identical within every pair (cmp; the document's generated time and the log's times taken out)"
