#!/bin/sh
# SD-WAN restore benchmark: zuvedur restores a generated document (100
# templates of 10 interfaces, each mapped on 20 devices) into orvane-sim
# playing a 7.0 server, then dry-runs the same document. As the baseline,
# curl sends the same number of small JSON-RPC requests ("get" "/sys/status")
# to the same simulator over one keep-alive connection.
#
# The restore and the curl loop run in alternated pairs, each pair against a
# freshly started simulator, so that both meet the same machine load; the
# ratio is taken within each pair and its median reported.
#
# usage: bench/restore/run.sh [--smoke] [--pairs N] [BUILD_DIR]
#   --smoke     3 templates of 4 interfaces on 3 devices, one pair: a quick check for CI
#   --pairs N   restore / curl pairs (default 3)
#   BUILD_DIR   where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs curl, openssl and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
templates=100
interfaces=10
devices=20
pairs=3
bench_smoke() { templates=3; interfaces=4; devices=3; pairs=1; }
. "$root/bench/lib.sh"
bench_args "pairs" "" "$@"
bench_init
/usr/bin/python3 "$here/gen_restore.py" "$work/fleet.json" "$work/doc.xml" \
  "$templates" "$interfaces" "$devices" "$user" "$password"

now() { date +%s.%N; }
requests() { wc -l <"$work/requests.log" | tr -d ' '; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# Runs zuvedur's restore with extra options; prints "<seconds> <requests>".
restore() {
  before=$(requests)
  start=$(now)
  "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    workaroundSDWAN70 -restore -file "$work/doc.xml" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "restore failed: $*" >&2
    tail -n 20 "$work/err.txt" >&2
    exit 1
  }
  end=$(now)
  echo "$(elapsed "$start" "$end") $(($(requests) - before))"
}

# As many "get" "/sys/status" requests as the restore sent, over one
# connection (curl reuses it for every url of one invocation); prints the
# seconds they took.
bare_loop() {
  session=$(curl -s --cacert "$work/tls/ca.pem" -H 'Content-Type: application/json' \
    -d "{\"method\":\"exec\",\"params\":[{\"url\":\"sys/login/user\",\"data\":{\"user\":\"$user\",\"passwd\":\"$password\"}}],\"session\":\"\",\"verbose\":0}" \
    "$url" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')
  printf '{"method":"get","params":[{"url":"/sys/status","data":null,"option":"","scope member":null,"expand datasrc":null}],"session":"%s","verbose":0,"sub fetch":0}' \
    "$session" >"$work/status.json"
  awk -v n="$1" -v u="$url" 'BEGIN { for (i = 0; i < n; i++) printf "url = \"%s\"\n", u }' \
    >"$work/urls.cfg"
  start=$(now)
  curl -s --cacert "$work/tls/ca.pem" -H 'Content-Type: application/json' \
    --data-binary @"$work/status.json" -K "$work/urls.cfg" >/dev/null
  end=$(now)
  elapsed "$start" "$end"
}

# Each pair: a fresh simulator (the restore creates what it restores), the
# restore, then the same number of bare requests.
: >"$work/pairs"
for p in $(seq "$pairs"); do
  start_sim "$work/fleet.json" --requests-log "$work/requests.log.$p"
  ln -sf "$work/requests.log.$p" "$work/requests.log"
  set -- $(restore)
  real_s=$1
  real_n=$2
  bare_s=$(bare_loop "$real_n")
  stop_sim
  echo "$real_s $real_n $bare_s" >>"$work/pairs"
done
# The dry run once, against a fresh simulator.
start_sim "$work/fleet.json" --requests-log "$work/requests.log.dry"
ln -sf "$work/requests.log.dry" "$work/requests.log"
set -- $(restore -dry-run)
dry_s=$1
dry_n=$2
metafields=$(sed -n 's/.*Maximum number of generated metafields \([0-9]*\).*/\1/p' "$work/err.txt")

median() { # column of $work/pairs (4: the pair's rate ratio)
  awk '{ print $1, $2, $3, ($2 / $1) / ($2 / $3) }' "$work/pairs" | awk -v c="$1" '{ print $c }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
real_s=$(median 1)
real_n=$(median 2)
bare_s=$(median 3)
ratio=$(median 4)

awk -v rs="$real_s" -v rn="$real_n" -v ds="$dry_s" -v dn="$dry_n" -v bs="$bare_s" -v q="$ratio" \
  -v m="$metafields" -v t="$templates" -v i="$interfaces" -v d="$devices" -v p="$pairs" \
  -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "document: %d templates x %d interfaces x %d devices; %d alternated pairs; load average %s\n", t, i, d, p, load
  printf "restore:  %d requests in %.3f s = %.0f requests/s (median)\n", rn, rs, rn / rs
  printf "bare:     %d requests in %.3f s = %.0f requests/s (curl, one connection; median)\n", rn, bs, rn / bs
  printf "ratio:    restore rate = %.1f%% of the bare rate (median of the pairs; aim: >= 70%%)\n", 100 * q
  printf "dry run:  %d requests in %.3f s = %.2f%% of the real run (aim: < 5%%); %s metafields counted\n", dn, ds, 100 * ds / rs, m
}'
echo "pairs (restore s, requests, bare s):"
cat "$work/pairs"
