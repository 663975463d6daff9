#!/bin/sh
# getConfigs memory and parallel-batch benchmark.
#  1. Peak RSS of a backup of large configurations (default 20 devices of
#     20 MB, Base64 in the proxy answer) with -size 10 and -size 50: the
#     configurations are written as they arrive, so the peak must not follow
#     configuration size x batch size.
#  2. -parallel 4 against -parallel 1 when the proxy answer waits a fixed
#     time per device (backup.delay_ms_per_device), as a real server does
#     while it fetches each configuration; the files of both runs are
#     compared by checksum.
#  3. Peak RSS of -parallel 8 against -parallel 1 at 500 KB x 2,000 devices
#     (--par-devices, --par-size), in --rounds alternated pairs: the
#     configurations in flight must not each keep a block of memory.
# The simulator's CPU time is reported next to zuvedur's wall time.
#
# usage: bench/getconfigs/stream.sh [--smoke] [--big-devices N] [--big-size BYTES]
#                                   [--devices N] [--delay MS] [--par-devices N]
#                                   [--par-size BYTES] [--rounds N] [BUILD_DIR]
# Needs /usr/bin/time, python3, sha256sum.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
big_devices=20
big_size=20000000
devices=2000
delay=200
par_devices=2000
par_size=500000
rounds=3
bench_smoke() {
  big_devices=4; big_size=2000000; devices=16; delay=20; par_devices=20; par_size=20000; rounds=1
}
. "$root/bench/lib.sh"
bench_args "big-devices big-size devices delay par-devices par-size rounds" "" "$@"
bench_init
echo "load: $(uptime)"

measure() { timed_run "$@"; }

write_fleet() { # devices size delay_ms
  python3 - "$work/fleet.json" "$1" "$2" "$3" "$user" "$password" <<'PY'
import json, sys
out, count, size, delay, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.0.%d.%d" % (i // 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
            "_sim": {"config_size": size}} for i in range(count)]
fleet = {"server": {"Hostname": "orv-bench", "Serial Number": "ORVVM0000000001", "Major": 7, "Minor": 0},
         "users": [{"user": user, "passwd": password}],
         "backup": {"delay_ms_per_device": delay, "secrets": "stable"},
         "adoms": [{"name": "root", "oid": 100, "restricted_prds": "vos", "mode": "gms",
                    "os_ver": "7.0", "mr": 2, "workspace_mode": 0, "devices": devices}]}
json.dump(fleet, open(out, "w"))
PY
}

# run_backup DEVICES SIZE [getConfigs options]: one backup into a fresh
# folder; sets wall rss sim_s and sums (checksums of the files, stamps removed).
run_backup() {
  n=$1
  size=$2
  shift 2
  rm -rf "$work/out" && mkdir "$work/out"
  before=$(sim_cpu)
  set -- $(measure "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$work/out" "$@")
  wall=$1; rss=$2
  sim_s=$(sim_since "$before")
  files=$(find "$work/out" -name '*.conf' | wc -l)
  [ "$files" -eq "$n" ] || { echo "expected $n configuration files, found $files" >&2; exit 1; }
  written=$(find "$work/out" -name '*.conf' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$written" -eq $((n * size)) ] || { echo "wrong total size $written" >&2; exit 1; }
  sums=$(cd "$work/out" && sha256sum *.conf | sed 's/-[0-9]\{12\}\.conf$//' | sha256sum | cut -c1-16)
  rm -rf "$work/out"
}

set -- $(measure "$zuvedur" -version)
base_rss=$2

write_fleet "$big_devices" "$big_size" 0
start_sim "$work/fleet.json"
echo "1. $big_devices devices of $big_size bytes (Base64 in the proxy answer)"
printf '%-28s %9s %13s %14s %10s\n' "run" "wall s" "peak RSS KiB" "above base MB" "sim CPU s"
for batch in 10 50; do
  run_backup "$big_devices" "$big_size" -size "$batch"
  printf '%-28s %9s %13s %14s %10s\n' "getConfigs -size $batch" "$wall" "$rss" \
    "$(awk "BEGIN { printf \"%.1f\", ($rss - $base_rss) / 1024 }")" "$sim_s"
done
printf '%-28s %9s %13s\n' "zuvedur -version (baseline)" "-" "$base_rss"
stop_sim

write_fleet "$devices" 2000 "$delay"
start_sim "$work/fleet.json"
echo "2. $devices devices of 2000 bytes, the proxy answer waits $delay ms per device, -size 10"
printf '%-28s %9s %13s %10s %18s\n' "run" "wall s" "peak RSS KiB" "sim CPU s" "files checksum"
run_backup "$devices" 2000 -parallel 1
one_wall=$wall; one_sums=$sums
printf '%-28s %9s %13s %10s %18s\n' "getConfigs -parallel 1" "$wall" "$rss" "$sim_s" "$sums"
run_backup "$devices" 2000 -parallel 4
printf '%-28s %9s %13s %10s %18s\n' "getConfigs -parallel 4" "$wall" "$rss" "$sim_s" "$sums"
[ "$sums" = "$one_sums" ] || { echo "the files of -parallel 4 differ from -parallel 1" >&2; exit 1; }
echo "speed-up of -parallel 4: $(awk "BEGIN { printf \"%.2f\", $one_wall / $wall }")x, same files"
stop_sim

write_fleet "$par_devices" "$par_size" 0
start_sim "$work/fleet.json"
echo "3. $par_devices devices of $par_size bytes, -parallel 8 against -parallel 1, $rounds alternated pairs"
printf '%-28s %9s %13s %14s\n' "run" "wall s" "peak RSS KiB" "above base MB"
: >"$work/ratios"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  run_backup "$par_devices" "$par_size" -parallel 1
  one_rss=$rss
  printf '%-28s %9s %13s %14s\n' "getConfigs -parallel 1" "$wall" "$rss" \
    "$(awk "BEGIN { printf \"%.1f\", ($rss - $base_rss) / 1024 }")"
  run_backup "$par_devices" "$par_size" -parallel 8
  printf '%-28s %9s %13s %14s\n' "getConfigs -parallel 8" "$wall" "$rss" \
    "$(awk "BEGIN { printf \"%.1f\", ($rss - $base_rss) / 1024 }")"
  awk "BEGIN { print $rss / $one_rss }" >>"$work/ratios"
done
stop_sim
echo "peak RSS of -parallel 8 / -parallel 1, median of the pairs: $(sort -g "$work/ratios" |
  awk '{ v[NR] = $1 } END { m = (NR + 1) / 2; printf "%.2f", (v[int(m)] + v[int(m + 0.5)]) / 2 }') (goal 1.20); $(uptime | sed 's/.*load/load/')"
