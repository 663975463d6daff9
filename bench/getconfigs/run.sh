#!/bin/sh
# getConfigs benchmark: orvane-sim serves one ADOM of generated devices, each
# with a 500 KB configuration sent Base64-encoded through the proxy answer;
# zuvedur backs them all up with the default batch size (10), and curl posts
# the same proxy requests over one connection into /dev/null as the transfer
# baseline, then again storing each answer in a file, flushed to the disk at
# the end (zuvedur flushes every file it writes), and once more through
# durable_peer.sh, which flushes each answer before the next request. The
# run is repeated for a fleet ten times smaller, to show that the peak
# memory does not grow with the number of devices.
#
# usage: bench/getconfigs/run.sh [--smoke] [--devices N] [--size BYTES] [--history N]
#                                [--history-only] [--syscalls] [--pairs N] [BUILD_DIR]
#   --smoke        20 devices of 20 KB (and 2 for the small fleet), then archive.sh --smoke,
#                  cpu.sh --smoke and fleet_memory.sh --smoke: a quick check for CI
#   --devices N    devices of the large fleet (default 2000)
#   --size BYTES   configuration size per device (default 500000)
#   --history N    earlier metadata files per device already in the folder
#                  for the change detection run (default 365: a year of nightly pairs)
#   --history-only only the change detection runs: the large fleet into an empty
#                  folder, then into the folder of earlier pairs (no curl)
#   --syscalls     also count zuvedur's system calls once (strace -c -f), per device, and
#                  its flushes (fsync, fdatasync, syncfs) per run
#   --pairs N      then N alternated pairs on the large fleet of curl storing the answers
#                  without any flush and zuvedur, and the median of their wall ratios
#                  (the durability goal: at most 1.2)
#   BUILD_DIR      where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time, curl, openssl and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
devices=2000
size=500000
history=365
history_only=0
syscalls=0
pairs=0
smoke=0
bench_smoke() { devices=20; size=20000; history=3; smoke=1; }
. "$root/bench/lib.sh"
bench_args "history devices size pairs" "history-only syscalls" "$@"
small=$((devices / 10))
[ "$small" -ge 1 ] || small=1
batch=10  # getConfigs' default -size
bench_init
echo "load: $(uptime)"

measure() { timed_run "$@"; }

write_fleet_and_start() { # devices
  python3 - "$work/fleet.json" "$1" "$size" "$user" "$password" <<'PY'
import json, sys
out, count, size, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.0.%d.%d" % (i // 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
            "os_ver": "7.0", "mr": 2, "patch": 12, "build": 523,
            "_sim": {"config_size": size}} for i in range(count)]
fleet = {"server": {"Hostname": "orv-bench", "Serial Number": "ORVVM0000000001", "Major": 7, "Minor": 0},
         "users": [{"user": user, "passwd": password}],
         # The archive's cost is measured on byte-stable answers: a device's
         # secrets encrypted afresh would make every night a change.
         "backup": {"secrets": "stable"},
         "adoms": [{"name": "root", "oid": 100, "restricted_prds": "vos", "mode": "gms",
                    "os_ver": "7.0", "mr": 2, "workspace_mode": 0, "devices": devices}]}
json.dump(fleet, open(out, "w"))
PY
  start_sim "$work/fleet.json"
}

# A measured run's files are moved aside, and removed only when the script
# ends: an ext4 without a journal passes over the inodes deleted in the last
# seconds (minutes, while their table is not yet written back) when it
# allocates one, so a run made right after the removal of the run before's
# 40,000 files paid for that removal, which a night never follows.
aside=0
set_aside() { # DIR...
  for dir in "$@"; do
    [ -e "$dir" ] || continue
    aside=$((aside + 1))
    mv "$dir" "$work/aside.$aside"
  done
}

# One fleet: curl baseline, then zuvedur. Sets curl_wall curl_rss wire_bytes
# zv_wall zv_rss written_bytes.
bench_fleet() { # devices
  n=$1
  write_fleet_and_start "$n"
  session=$(curl -sS --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' --data-binary \
    "{\"method\":\"exec\",\"params\":[{\"url\":\"sys/login/user\",\"data\":{\"passwd\":\"$password\",\"user\":\"$user\"}}],\"session\":\"\"}" \
    "$url?" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')
  # The proxy requests of a getConfigs run with batches of $batch, one per file.
  python3 - "$work/req" "$n" "$batch" "$session" <<'PY'
import json, os, sys
prefix, count, batch, session = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
for b, start in enumerate(range(0, count, batch)):
    targets = ["/adom/root/device/FW-%05d" % i for i in range(start, min(start + batch, count))]
    body = {"method": "exec", "params": [{"url": "/sys/proxy/json",
            "data": {"action": "get", "resource": "/api/v2/monitor/system/config/backup/?scope=global",
                     "target": targets}, "option": "", "scope member": None, "expand datasrc": None}],
            "session": session, "verbose": 0, "sub fetch": 0}
    with open("%s.%06d.json" % (prefix, b), "w") as f:
        json.dump(body, f, separators=(",", ":"))
PY
  # One curl invocation, one connection, every request; a config file keeps
  # the command line short.
  : >"$work/curl.cfg"
  first=1
  for f in "$work"/req.*.json; do
    [ $first -eq 1 ] || echo "next" >>"$work/curl.cfg"
    first=0
    printf 'url = "%s?"\ncacert = "%s"\nheader = "Content-Type: application/json"\ndata-binary = "@%s"\noutput = "/dev/null"\nwrite-out = "%%{size_download}\\n"\nsilent\nshow-error\n' \
      "$url" "$SSL_CERT_FILE" "$f" >>"$work/curl.cfg"
  done
  sim_before=$(sim_cpu)
  set -- $(measure curl -K "$work/curl.cfg")
  curl_wall=$1; curl_rss=$2; curl_cpu=$3; curl_sim=$(sim_since "$sim_before")
  wire_bytes=$(awk '{ s += $1 } END { print s }' "$work/out.txt")
  # The same answers stored as zuvedur stores its files: written to the
  # folder and on the disk when the run ends (curl cannot flush each file,
  # so one flush of the file system at the end stands in for that).
  awk -v dir="$work/answers" '/^output = / { n++; printf "output = \"%s/%06d.json\"\n", dir, n; next } { print }' \
    "$work/curl.cfg" \
    >"$work/stored.cfg"
  set_aside "$work/answers" && mkdir "$work/answers"
  sim_before=$(sim_cpu)
  set -- $(measure sh -c 'curl -K "$1" && sync -f "$2"' stored "$work/stored.cfg" "$work/answers")
  stored_wall=$1; stored_cpu=$3; stored_sim=$(sim_since "$sim_before")
  set_aside "$work/answers" && mkdir "$work/answers"
  set -- $(measure curl -K "$work/stored.cfg")
  unflushed_wall=$1; unflushed_cpu=$3
  set_aside "$work/answers"
  # The durable peer: each answer flushed before the next request.
  sim_before=$(sim_cpu)
  set -- $(measure sh "$here/durable_peer.sh" "$url" "$user" "$password" "$n" "$batch" "$work/answers")
  durable_wall=$1; durable_cpu=$3; durable_sim=$(sim_since "$sim_before")
  set_aside "$work/answers"

  set_aside "$work/out" && mkdir "$work/out"
  sim_before=$(sim_cpu)
  set -- $(measure "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$work/out")
  zv_wall=$1; zv_rss=$2; zv_cpu=$3; zv_sim=$(sim_since "$sim_before")
  expected='Saved device\|Saved metadata\|Saving configuration files\|: first backup$\|Backup summary: '
  if grep -v "$expected" "$work/err.txt" | grep -q .; then
    echo "unexpected messages from zuvedur:" >&2
    grep -v "$expected" "$work/err.txt" | head >&2
    exit 1
  fi
  files=$(find "$work/out" -name '*.conf' | wc -l)
  [ "$files" -eq "$n" ] || { echo "expected $n configuration files, found $files" >&2; exit 1; }
  written_bytes=$(find "$work/out" -name '*.conf' -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$written_bytes" -eq $((n * size)) ] || { echo "wrong total size $written_bytes" >&2; exit 1; }
  set_aside "$work/out"
  if [ "$pairs" -gt 0 ] && [ "$n" -eq "$devices" ]; then bench_pairs; fi
  rm -f "$work"/req.*.json
  if [ "$syscalls" -eq 1 ] && command -v strace >/dev/null; then
    mkdir "$work/out"
    strace -c -f -o "$work/strace.txt" "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" \
      -password "$password" getConfigs -directory "$work/out" 2>/dev/null
    echo "system calls of zuvedur getConfigs ($n devices), per device:"
    awk -v n="$n" '$NF ~ /^(openat|close|fsync|fdatasync|sync_file_range|fchmod|umask|rename|write)$/ {
      calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; printf "  %-16s %8.2f\n", $NF, calls / n }' "$work/strace.txt"
    awk '$NF ~ /^(fsync|fdatasync|syncfs)$/ { calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; s[$NF] = calls; t += calls }
      END { printf "flushes per run: %d (fsync %d, fdatasync %d, syncfs %d)\n", t, s["fsync"], s["fdatasync"], s["syncfs"] }' \
      "$work/strace.txt"
    set_aside "$work/out"
  fi
  stop_sim
}

# $pairs rounds of curl storing the answers without a flush, then zuvedur,
# on the fleet being served; prints each pair and the medians.
bench_pairs() {
  : >"$work/pairs"
  round=0
  while [ "$round" -lt "$pairs" ]; do
    round=$((round + 1))
    set_aside "$work/answers" && mkdir "$work/answers"
    set -- $(measure curl -K "$work/stored.cfg")
    p_curl=$1
    set_aside "$work/answers" "$work/out" && mkdir "$work/out"
    set -- $(measure "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
      getConfigs -directory "$work/out")
    p_zv=$1; p_cpu=$3
    set_aside "$work/out"
    echo "$p_curl $p_zv $p_cpu" >>"$work/pairs"
    echo "pair $round: curl storing, no flush $p_curl s; zuvedur $p_zv s wall, $p_cpu s CPU; $(uptime | sed 's/.*load/load/')"
  done
  sort_median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  echo "median of $pairs pairs: curl $(awk '{ print $1 }' "$work/pairs" | sort_median) s, zuvedur $(awk '{ print $2 }' "$work/pairs" | sort_median) s, zuvedur / curl storing without a flush $(awk '{ printf "%.3f\n", $2 / $1 }' "$work/pairs" | sort_median) (goal 1.20)"
}

# The large fleet twice more, back to back: into an empty folder, then into
# a folder that already holds $history earlier pairs per device (metadata and
# configuration files, as earlier runs leave them). Sets e_wall e_rss h_wall
# h_rss gen_wall (and e_cpu h_cpu: zuvedur's CPU seconds, less noisy on a
# shared machine), and se_* / sh_* for the scan alone (empty folder, history).
bench_history() {
  write_fleet_and_start "$devices"
  rm -rf "$work/out" && mkdir "$work/out"
  set -- $(measure "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$work/out")
  e_wall=$1; e_rss=$2; e_cpu=$3
  rm -rf "$work/out" && mkdir "$work/out"
  gen_start=$(date +%s)
  python3 - "$work/out" "$devices" "$history" <<'PY'
import os, sys, time
out, count, history = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
start = int(time.time()) - 86400 * (history + 1)
stamps = [(start + 86400 * d, time.strftime("%m%d%y%H%M%S", time.localtime(start + 86400 * d)))
          for d in range(history)]
flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
for i in range(count):
    name = "FW-%05d" % i
    for d, (t, stamp) in enumerate(stamps):
        stem = os.path.join(out, "root-%s-%s" % (name, stamp))
        fd = os.open(stem + ".xml", flags, 0o644)
        os.write(fd, ('<orvane ip="" sn="" hostname="">\n <name>%s</name>\n <adom>root</adom>\n'
                      ' <downloaded>%d</downloaded>\n <sha1>%040x</sha1>\n</orvane>'
                      % (name, t, d)).encode())
        os.close(fd)
        os.close(os.open(stem + ".conf", flags, 0o644))  # the scan looks at names only
PY
  gen_wall=$(($(date +%s) - gen_start))
  set -- $(measure "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$work/out")
  h_wall=$1; h_rss=$2; h_cpu=$3
  # An empty earlier copy is judged damaged: still a changed device.
  changed=$(grep -c ': changed[ ,]' "$work/err.txt" || true)
  [ "$changed" -eq "$devices" ] || { echo "expected $devices changed devices, found $changed" >&2; exit 1; }
  # The folder scan alone: a selection that matches no device backs nothing
  # up but still scans the folder once. Against an empty folder for pairing.
  # Such a run ends with a failure status (nothing selected), after the scan.
  mkdir "$work/empty"
  set -- $(measure sh -c '"$@" || grep -q "^\[.*\] Backup summary: selected 0," "$0"' "$work/err.txt" \
    "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -device '^NO-SUCH-DEVICE$' -directory "$work/empty")
  se_wall=$1; se_cpu=$3
  set -- $(measure sh -c '"$@" || grep -q "^\[.*\] Backup summary: selected 0," "$0"' "$work/err.txt" \
    "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -device '^NO-SUCH-DEVICE$' -directory "$work/out")
  sh_wall=$1; sh_cpu=$3; sh_rss=$2
  rm -rf "$work/out" "$work/empty"
  stop_sim
}

set -- $(measure "$zuvedur" -version)
base_rss=$2

if [ "$history_only" -eq 1 ]; then
  bench_history
  echo "fleet: $devices devices of $size bytes; $history earlier pairs per device ($((devices * history * 2)) files, written in ${gen_wall}s)"
  printf '%-40s %9s %9s %13s\n' "run" "wall s" "CPU s" "peak RSS KiB"
  printf '%-40s %9s %9s %13s\n' "zuvedur getConfigs, empty folder" "$e_wall" "$e_cpu" "$e_rss"
  printf '%-40s %9s %9s %13s\n' "same, $history earlier pairs/device" "$h_wall" "$h_cpu" "$h_rss"
  printf '%-40s %9s %9s %13s\n' "no device selected, empty folder" "$se_wall" "$se_cpu" "-"
  printf '%-40s %9s %9s %13s\n' "no device selected, history folder" "$sh_wall" "$sh_cpu" "$sh_rss"
  awk "BEGIN { printf \"history cost: %.2f s wall, %.2f s CPU (%.2f us CPU per earlier pair)\\n\", $h_wall - $e_wall, $h_cpu - $e_cpu, ($h_cpu - $e_cpu) * 1000000 / ($devices * $history) }"
  exit 0
fi

bench_fleet "$small"
s_curl_wall=$curl_wall; s_zv_wall=$zv_wall; s_zv_rss=$zv_rss; s_zv_cpu=$zv_cpu; s_zv_sim=$zv_sim
bench_fleet "$devices"
if [ "$history" -gt 0 ]; then bench_history; fi

mb() { awk "BEGIN { printf \"%.1f\", $1 / 1000000 }"; }
rate() { awk "BEGIN { printf \"%.1f\", $1 / 1000000 / ($2 > 0 ? $2 : 0.001) }"; }
echo "fleet: $devices devices of $size bytes, batches of $batch; proxy answers $(mb "$wire_bytes") MB on the wire, $(mb "$written_bytes") MB written"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "run" "wall s" "peak RSS KiB" "MB/s" "vs curl" "CPU s" "sim CPU"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "curl, same proxy requests" "$curl_wall" "$curl_rss" \
  "$(rate "$wire_bytes" "$curl_wall")" "1.00" "$curl_cpu" "$curl_sim"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "curl, answers stored and flushed" "$stored_wall" "-" \
  "$(rate "$wire_bytes" "$stored_wall")" "$(awk "BEGIN { printf \"%.2f\", $stored_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")" \
  "$stored_cpu" "$stored_sim"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "curl, answers stored, no flush" "$unflushed_wall" "-" \
  "$(rate "$wire_bytes" "$unflushed_wall")" "$(awk "BEGIN { printf \"%.2f\", $unflushed_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")" \
  "$unflushed_cpu" "-"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "curl, each answer flushed" "$durable_wall" "-" \
  "$(rate "$wire_bytes" "$durable_wall")" "$(awk "BEGIN { printf \"%.2f\", $durable_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")" \
  "$durable_cpu" "$durable_sim"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "zuvedur getConfigs ($devices devices)" "$zv_wall" "$zv_rss" \
  "$(rate "$written_bytes" "$zv_wall")" "$(awk "BEGIN { printf \"%.2f\", $zv_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")" \
  "$zv_cpu" "$zv_sim"
printf '%-34s %9s %13s %10s %8s %7s %8s\n' "zuvedur getConfigs ($small devices)" "$s_zv_wall" "$s_zv_rss" \
  "$(rate $((small * size)) "$s_zv_wall")" "$(awk "BEGIN { printf \"%.2f\", $s_zv_wall / ($s_curl_wall > 0 ? $s_curl_wall : 0.001) }")" \
  "$s_zv_cpu" "$s_zv_sim"
if [ "$history" -gt 0 ]; then
  printf '%-34s %9s %13s %10s %8s\n' "same again, empty folder" "$e_wall" "$e_rss" \
    "$(rate "$written_bytes" "$e_wall")" "$(awk "BEGIN { printf \"%.2f\", $e_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")"
  printf '%-34s %9s %13s %10s %8s\n' "same, $history earlier pairs/device" "$h_wall" "$h_rss" \
    "$(rate "$written_bytes" "$h_wall")" "$(awk "BEGIN { printf \"%.2f\", $h_wall / ($curl_wall > 0 ? $curl_wall : 0.001) }")"
fi
printf '%-34s %9s %13s\n' "zuvedur -version (baseline)" "-" "$base_rss"
echo "MB/s: wire bytes for curl, configuration bytes written for zuvedur; CPU s: user + system of the run; sim CPU: the simulator's during it"
awk "BEGIN { printf \"zuvedur against the durable peer: %.2f wall, %.2f CPU\\n\", $zv_wall / ($durable_wall > 0 ? $durable_wall : 0.001), $zv_cpu / ($durable_cpu > 0 ? $durable_cpu : 0.001) }"
awk "BEGIN { printf \"zuvedur against curl storing its answers without a flush: %.2f (goal 1.20)\\n\", $zv_wall / ($unflushed_wall > 0 ? $unflushed_wall : 0.001) }"
awk "BEGIN { printf \"zuvedur against curl storing its answers: %.2f; simulator CPU / zuvedur wall: %.0f%%\\n\", $zv_wall / ($stored_wall > 0 ? $stored_wall : 0.001), 100 * $zv_sim / ($zv_wall > 0 ? $zv_wall : 0.001) }"
awk "BEGIN { printf \"peak RSS above the -version baseline: %.1f MiB at $devices devices, %.1f MiB at $small devices; one batch is %.1f MiB of Base64\\n\", ($zv_rss - $base_rss) / 1024, ($s_zv_rss - $base_rss) / 1024, $batch * $size * 4 / 3 / 1048576 }"
# CI runs only run.sh --smoke: the archive's nights, the CPU split and the
# fleet's memory get their quick check here.
if [ "$smoke" -eq 1 ]; then
  sh "$here/archive.sh" --smoke "$build"
  sh "$here/cpu.sh" --smoke "$build"
  sh "$here/fleet_memory.sh" --smoke "$build"
fi
