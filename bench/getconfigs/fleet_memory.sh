#!/bin/sh
# getConfigs' peak memory with the size of the fleet. orvane-sim serves one
# ADOM of generated devices of 2 KB (byte-stable answers); for a fleet of
# --small devices (default 100) and one of --devices (default 50,000), four
# nights, in this order: a first night with -report and -git (empty folder,
# new repository), a later night with the same options (same folder and
# repository: every device unchanged), then a first and a later night without
# options. Each night's peak RSS is reported, and the peak memory per device
# above the small fleet's run of the same kind: (RSS large - RSS small) /
# (devices - small), goal <= 1 KiB per device. --rounds N repeats the nights
# (the folders kept from round to round are fresh for each first night) and
# reports the median per device.
#
# usage: bench/getconfigs/fleet_memory.sh [--smoke] [--devices N] [--small N]
#                                         [--size BYTES] [--rounds N] [BUILD_DIR]
#   --smoke        5 and 20 devices, one round: a quick check for CI
#   --devices N    devices of the large fleet (default 50000)
#   --small N      devices of the small fleet (default 100)
#   --size BYTES   configuration size per device (default 2000)
#   --rounds N     rounds of the four nights per fleet (default 1)
#   BUILD_DIR      where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
devices=50000
small=100
size=2000
rounds=1
bench_smoke() { devices=20; small=5; rounds=1; }
. "$root/bench/lib.sh"
bench_args "devices small size rounds" "" "$@"
bench_init
echo "load: $(uptime)"

write_fleet() { # devices
  python3 - "$work/fleet.json" "$1" "$size" "$user" "$password" <<'PY'
import json, sys
out, count, size, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.%d.%d.%d" % (i // 62500, i // 250 % 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
            "_sim": {"config_size": size}} for i in range(count)]
fleet = {"server": {"Hostname": "orv-bench", "Serial Number": "ORVVM0000000001", "Major": 7, "Minor": 0},
         "users": [{"user": user, "passwd": password}],
         # A later night finds every device unchanged only when a device's
         # secrets are not encrypted afresh on every export.
         "backup": {"secrets": "stable"},
         "adoms": [{"name": "root", "oid": 100, "restricted_prds": "vos", "mode": "gms",
                    "os_ver": "7.0", "mr": 2, "workspace_mode": 0, "devices": devices}]}
json.dump(fleet, open(out, "w"))
PY
}

# night DIR [getConfigs options]: one night; prints "wall rss cpu".
night() {
  dir=$1
  shift
  timed_run "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$dir" "$@"
}

# expect_summary PATTERN: the night's summary line matches it.
expect_summary() {
  grep -q "Backup summary: $1" "$work/err.txt" || {
    echo "unexpected summary (expected $1):" >&2
    tail -n 3 "$work/err.txt" >&2
    exit 1
  }
}

# fleet N: the four nights of each round for N devices; appends
# "N kind round rss wall" lines to $work/nights.
fleet() {
  n=$1
  write_fleet "$n"
  start_sim "$work/fleet.json"
  r=0
  while [ $r -lt "$rounds" ]; do
    r=$((r + 1))
    rm -rf "$work/rg" "$work/plain" && mkdir "$work/rg" "$work/plain"
    for kind in first-rg later-rg first-plain later-plain; do
      case $kind in
        *-rg) set -- $(night "$work/rg" -report "$work/report.json" -git "$work/rg.git") ;;
        *) set -- $(night "$work/plain") ;;
      esac
      case $kind in
        first-*) expect_summary "selected $n, saved $n, .*failed 0, .*first backups $n" ;;
        *) expect_summary "selected $n, saved $n, .*failed 0, changed 0, unchanged $n," ;;
      esac
      echo "$n $kind $r $2 $1" >>"$work/nights"
      echo "$n devices, $kind, round $r: wall $1 s, peak RSS $2 KiB ($(uptime | sed 's/.*load/load/'))"
    done
  done
  stop_sim
}

: >"$work/nights"
echo "fleets: $small and $devices devices of $size bytes, $rounds round(s)"
fleet "$small"
fleet "$devices"

median() { # lines of numbers on stdin
  sort -g | awk '{ v[NR] = $1 } END { m = (NR + 1) / 2; printf "%.0f", (v[int(m)] + v[int(m + 0.5)]) / 2 }'
}
printf '%-36s %10s %10s %12s %6s\n' "median peak RSS" "$small dev" "$devices dev" "B/device" "goal"
for kind in first-rg later-rg first-plain later-plain; do
  a=$(awk -v n="$small" -v k="$kind" '$1 == n && $2 == k { print $4 }' "$work/nights" | median)
  b=$(awk -v n="$devices" -v k="$kind" '$1 == n && $2 == k { print $4 }' "$work/nights" | median)
  per=$(awk "BEGIN { printf \"%.0f\", ($b - $a) * 1024 / ($devices - $small) }")
  case $kind in
    first-rg) label="first night, -report -git" ;;
    later-rg) label="later night, -report -git" ;;
    first-plain) label="first night, no options" ;;
    *) label="later night, no options" ;;
  esac
  printf '%-36s %7s KiB %7s KiB %12s %6s\n' "$label" "$a" "$b" "$per" "1024"
done
