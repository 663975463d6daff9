#!/usr/bin/env sh
# Peak memory of zuvedur when one call's answer is endless: the simulator's
# oversized fault sends SIZE bytes chunked (no Content-Length) to that call,
# and /usr/bin/time -v reports the run's maximum resident set size. Each
# run must fail on its cap, with the peak below the cap plus 100 MB: 64 MiB
# for the answers held whole, 1 GiB for the device lists and the backup.
# usage: bench/answer_cap/run.sh [--smoke] [--size BYTES] [BUILD_DIR]
#   --size BYTES   the endless answer's size (default 2147483648)
#   --smoke        100 MB: past the cap of the answers held whole, short of
#                  the device lists' and the backup's (a quick check for CI)
#   BUILD_DIR      where bin/zuvedur and bin/orvane-sim are (default: build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
size=2147483648
bench_smoke() { size=100000000; }
. "$root/bench/lib.sh"
bench_args "size" "" "$@"
bench_init

# call method url command...
measure() {
  name=$1 method=$2 call=$3
  shift 3
  cat >"$work/fleet.json" <<JSON
{"server": {"Hostname": "orv", "Platform Full Name": "Orvane-VM64", "Serial Number": "S1",
            "Build": "1", "Max Number of Admin Domains": 25, "Major": 7, "Minor": 0, "Patch": 1},
 "users": [{"user": "$user", "passwd": "$password"}],
 "adoms": [{"name": "root", "restricted_prds": "vos", "mode": "gms", "os_ver": "7.0", "mr": 0,
   "devices": [
   {"name": "FW1", "sn": "SN1", "ip": "10.0.0.1", "platform_str": "VX-60F", "conn_status": "up", "hostname": "FW1",
    "os_ver": "7.0", "mr": 0, "build": 1, "vdom": [{"name": "root"}]}]}],
 "faults": [{"method": "$method", "url": "$call", "action": "oversized", "size": $size,
             "chunked": true}]}
JSON
  start_sim "$work/fleet.json"
  rm -rf "$work/out" && mkdir "$work/out"
  status=0
  /usr/bin/time -v "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    "$@" >"$work/run.out" 2>"$work/run.err" || status=$?
  stop_sim
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/run.err")
  cause=$(grep -o 'larger than [0-9]* bytes ([A-Z_]*)' "$work/run.err" | head -n 1)
  printf '%-22s status %d  peak %7d KiB  %s\n' "$name" "$status" "$peak" "${cause:-(no cap message)}"
}

echo "answer of $size bytes, chunked"
measure login exec sys/login/user listDevices
measure adom-list get /dvmdb/adom listDevices
measure device-list-listing get /dvmdb/adom/root/device listDevices
measure status-getconfigs get /sys/status getConfigs -directory "$work/out"
measure device-list-backup get /dvmdb/adom/root/device getConfigs -directory "$work/out"
measure proxy-backup exec /sys/proxy/json getConfigs -directory "$work/out"
