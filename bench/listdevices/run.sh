#!/bin/sh
# listDevices benchmark: orvane-sim serves a generated fleet (100 ADOMs of 100
# devices, 2-3 KB per record); zuvedur lists it without and with -excel, and
# curl fetches the same JSON-RPC answers (login, ADOM list, every device list,
# logout) over one connection into /dev/null as the transfer baseline; a
# stdlib-Python script (peer.py) does the same listing as the peer.
#
# usage: bench/listdevices/run.sh [--smoke] [--runs N] [BUILD_DIR]
#   --smoke     3 ADOMs of 5 devices, one run: a quick check for CI
#   --runs N    rounds; each round runs every tool once, in turn, after one
#               round that is not counted (it fills the simulator's answer
#               cache); medians are reported, ratios taken within a round
#               (default 5)
#   --adoms N, --devices M   another fleet shape (N ADOMs of M devices)
#   BUILD_DIR   where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time, curl, openssl and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
adoms=100
per_adom=100
runs=5
first_round=0
bench_smoke() { adoms=3; per_adom=5; runs=1; first_round=1; }
. "$root/bench/lib.sh"
bench_args "runs adoms devices=per_adom" "" "$@"
bench_init
python3 "$here/gen_fleet.py" "$work/fleet.json" "$adoms" "$per_adom" "$user" "$password"
start_sim "$work/fleet.json"

# Runs the command once (see timed_run); prints "<wall seconds>
# <peak RSS KiB> <CPU seconds> <simulator CPU seconds>".
measure() {
  sim_before=$(sim_cpu)
  timed=$(timed_run "$@")
  sim_used=$(sim_since "$sim_before")
  echo "$timed $sim_used"
}

# The median of column $2 of file $1.
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rpc() { # method url session [data]
  printf '{"method":"%s","params":[{"url":"%s","data":%s,"option":"","scope member":null%s,"expand datasrc":null}],"session":"%s","verbose":%s,"sub fetch":0}' \
    "$1" "$2" "${4:-null}" "${5:-}" "$3" "${6:-0}"
}
login_body=$(rpc exec sys/login/user "" "{\"passwd\":\"$password\",\"user\":\"$user\"}")
new_session() {
  curl -sS --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    --data-binary "$login_body" "$url?" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])'
}
# The batch's own login answer is not read (curl cannot feed it forward), so
# the lists use a session made beforehand; the closing logout ends another
# one, so that repeated runs keep a valid session for the lists.
session=$(new_session)
closing_session=$(new_session)

# One curl invocation, one connection: every request of a listDevices run.
requests="$work/curl.args"
{
  echo "$login_body"
  rpc get /dvmdb/adom "$session" null ',"filter":[["restricted_prds","==","vos"]]' 1
  echo
  a=0
  while [ $a -lt "$adoms" ]; do
    rpc get "$(printf '/dvmdb/adom/adom-%03d/device' $a)" "$session" null '' 1
    echo
    a=$((a + 1))
  done
  rpc exec sys/logout "$closing_session"
  echo
} >"$requests"
set --
first=1
while IFS= read -r body; do
  [ $first -eq 1 ] || set -- "$@" --next
  first=0
  # Options reset at --next, so each request repeats them.
  set -- "$@" -sS --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    --data-binary "$body" -o /dev/null \
    -w '%{size_download}\n' "$url?"
done <"$requests"

login="-host 127.0.0.1 -port $port -user $user -password $password"
# Every tool once per round, in turn, so that a change in the machine's load
# hits all of them alike; round 0 is not counted (the simulator builds its
# answers on the first request for them and serves them from memory after).
# "listDevices -h" logs in, prints the usage and ends before any listing:
# the cost of starting, the TLS set-up, the login and the logout alone.
for r in $(seq "$first_round" "$runs"); do
  # shellcheck disable=SC2086
  for tool in curl baseline plain excel peer; do
    case $tool in
      curl) result=$(measure curl "$@")
        largest=$(sort -n "$work/out.txt" | tail -n 1)
        total=$(awk '{ s += $1 } END { print s }' "$work/out.txt") ;;
      baseline) result=$(measure "$zuvedur" $login listDevices -h) ;;
      plain) result=$(measure "$zuvedur" $login listDevices)
        lines=$(wc -l <"$work/out.txt") ;;
      excel) result=$(measure "$zuvedur" $login listDevices -excel "$work/devices.xlsx")
        if [ -s "$work/err.txt" ]; then
          echo "unexpected messages from the -excel run:" >&2
          cat "$work/err.txt" >&2
          exit 1
        fi
        xlsx_size=$(wc -c <"$work/devices.xlsx") ;;
      # The same listing by a plain stdlib-Python script over one connection.
      peer) result=$(measure python3 "$here/peer.py" 127.0.0.1 "$port" "$user" "$password")
        peer_lines=$(wc -l <"$work/out.txt") ;;
    esac
    [ "$r" -eq 0 ] || echo "$result" >>"$work/$tool.runs"
  done
done
# Ratios within each round: wall and CPU against curl's, the peer's wall
# against zuvedur's. (The smoke run has no uncounted round.)
paste "$work/curl.runs" "$work/plain.runs" "$work/excel.runs" "$work/peer.runs" |
  awk '{ printf "%.4f %.4f %.4f %.4f %.4f\n", $5 / $1, $7 / ($3 > 0 ? $3 : 0.01), $9 / $1, $11 / ($3 > 0 ? $3 : 0.01), $13 / $5 }' \
    >"$work/ratios"

summary() { # tool: "<wall> <rss> <cpu> <sim>" medians
  echo "$(median "$work/$1.runs" 1) $(median "$work/$1.runs" 2) $(median "$work/$1.runs" 3) $(median "$work/$1.runs" 4)"
}
curl_result=$(summary curl)
baseline=$(summary baseline)
plain=$(summary plain)
excel=$(summary excel)
peer=$(summary peer)

set -- $curl_result; curl_wall=$1; curl_rss=$2; curl_cpu=$3; curl_sim=$4
set -- $baseline; base_rss=$2
set -- $plain; plain_wall=$1; plain_rss=$2; plain_cpu=$3; plain_sim=$4
set -- $excel; excel_wall=$1; excel_rss=$2; excel_cpu=$3; excel_sim=$4
set -- $peer; peer_wall=$1; peer_rss=$2; peer_cpu=$3; peer_sim=$4

echo "fleet: $adoms ADOMs x $per_adom devices; $lines table lines ($peer_lines from the Python peer); answers $total bytes in total, largest $largest bytes; workbook $xlsx_size bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %8s %12s %8s %8s %10s %10s\n' "run (median of $runs rounds)" "wall s" "peak RSS KiB" "CPU s" "sim CPU" "vs curl" "CPU/curl"
row() { # name wall rss cpu sim wall-ratio-column cpu-ratio-column
  if [ -n "${6:-}" ]; then
    ratio=$(median "$work/ratios" "$6")
    cratio=$(median "$work/ratios" "$7")
  else
    ratio=1.00
    cratio=1.00
  fi
  printf '%-36s %8s %12s %8s %8s %10.2f %10.2f\n' "$1" "$2" "$3" "$4" "$5" "$ratio" "$cratio"
}
row "curl, same requests" "$curl_wall" "$curl_rss" "$curl_cpu" "$curl_sim"
row "zuvedur listDevices" "$plain_wall" "$plain_rss" "$plain_cpu" "$plain_sim" 1 2
row "zuvedur listDevices -excel" "$excel_wall" "$excel_rss" "$excel_cpu" "$excel_sim" 3 4
printf '%-36s %8s %12s %8s %8s %10.2f %10s\n' "python peer, same listing" "$peer_wall" "$peer_rss" \
  "$peer_cpu" "$peer_sim" "$(awk "BEGIN { print $peer_wall / $curl_wall }")" "-"
printf '%-36s %8s %12s\n' "zuvedur login only (listDevices -h)" "-" "$base_rss"
awk "BEGIN { printf \"python peer / zuvedur wall: %.2f (median of the rounds' ratios); simulator CPU / zuvedur wall: %.0f%%\n\", $(median "$work/ratios" 5), 100 * $plain_sim / $plain_wall }"
awk "BEGIN { printf \"peak RSS above the login-only run: %.1f x / %.1f x the largest answer, %.0f / %.0f bytes per device (plain / -excel)\n\", ($plain_rss - $base_rss) * 1024 / $largest, ($excel_rss - $base_rss) * 1024 / $largest, ($plain_rss - $base_rss) * 1024 / ($adoms * $per_adom), ($excel_rss - $base_rss) * 1024 / ($adoms * $per_adom) }"
