#!/bin/sh
# A night's backup against a year of nightly backups in its folder.
# orvane-sim serves one ADOM of generated devices (default 1,000 of 2 KB);
# the folder holds --history intact pairs per device (default 365: a first
# night's pairs copied back one day at a time, so each metadata file's SHA-1
# matches its configuration). Then, in alternated rounds:
#   E  a night without options into an empty folder
#   A  a night without options into the year's folder
#   K  the same night with -keep HISTORY
#   C  a night without options again
#   O  the same night with -only-changed
# and the medians of the ratios pair by pair: A/E (what the archive costs a
# night without options), K/A and O/C (what retention and change detection
# cost on top), wall and peak RSS. The folder stays a year: A adds a pair per
# device, K deletes two, C adds one, O none (nothing changed). The first
# night with -keep on the generated folder, which verifies every pair by
# reading it, is reported apart.
#
# usage: bench/getconfigs/archive.sh [--smoke] [--devices N] [--size BYTES]
#                                    [--history N] [--rounds N] [BUILD_DIR]
#   --smoke        30 devices, 5 pairs each, one round: a quick check for CI
#   --devices N    devices of the fleet (default 1000)
#   --size BYTES   configuration size per device (default 2000)
#   --history N    pairs per device in the folder (default 365)
#   --rounds N     alternated rounds (default 5)
#   BUILD_DIR      where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
devices=1000
size=2000
history=365
rounds=5
bench_smoke() { devices=30; history=5; rounds=1; }
. "$root/bench/lib.sh"
bench_args "devices size history rounds" "" "$@"
bench_init
echo "load: $(uptime)"

python3 - "$work/fleet.json" "$devices" "$size" "$user" "$password" <<'PY'
import json, sys
out, count, size, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.0.%d.%d" % (i // 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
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

# night DIR [getConfigs options]: one night; prints "wall rss cpu".
night() {
  dir=$1
  shift
  timed_run "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$dir" "$@"
}

year=$work/year
mkdir "$year"
night "$year" >/dev/null
python3 - "$year" "$history" <<'PY'
import os, re, sys, time
out, history = sys.argv[1], int(sys.argv[2])
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
for name in sorted(os.listdir(out)):
    if not name.endswith(".xml"):
        continue
    stem = name[:-17]
    meta = open(os.path.join(out, name)).read()
    conf = open(os.path.join(out, name[:-4] + ".conf"), "rb").read()
    now = int(re.search(r"<downloaded>(\d+)</downloaded>", meta).group(1))
    for d in range(1, history):
        t = now - 86400 * d
        older = "%s-%s" % (stem, time.strftime("%m%d%y%H%M%S", time.localtime(t)))
        fd = os.open(os.path.join(out, older + ".xml"), flags, 0o644)
        os.write(fd, re.sub(r"<downloaded>\d+</downloaded>", "<downloaded>%d</downloaded>" % t, meta).encode())
        os.close(fd)
        fd = os.open(os.path.join(out, older + ".conf"), flags, 0o644)
        os.write(fd, conf)
        os.close(fd)
PY
pairs=$(find "$year" -name '*.xml' | wc -l)
echo "fleet: $devices devices of $size bytes; folder: $pairs pairs ($history per device)"
set -- $(night "$year" -keep "$history")
echo "first night with -keep $history (every pair read once): wall $1 s, peak RSS $2 KiB, CPU $3 s"

: >"$work/ratios"
r=0
while [ $r -lt "$rounds" ]; do
  r=$((r + 1))
  rm -rf "$work/empty" && mkdir "$work/empty"
  set -- $(night "$work/empty"); e_wall=$1; e_rss=$2
  set -- $(night "$year"); a_wall=$1; a_rss=$2
  set -- $(night "$year" -keep "$history"); k_wall=$1; k_rss=$2
  set -- $(night "$year"); c_wall=$1; c_rss=$2
  set -- $(night "$year" -only-changed); o_wall=$1; o_rss=$2
  grep -q "Backup summary: selected $devices, saved 0, .*unchanged $devices," "$work/err.txt" || {
    echo "-only-changed did not find every device unchanged:" >&2
    tail -n 3 "$work/err.txt" >&2
    exit 1
  }
  echo "round $r: wall E $e_wall A $a_wall K $k_wall C $c_wall O $o_wall; KiB E $e_rss A $a_rss K $k_rss C $c_rss O $o_rss; $(uptime | sed 's/.*load/load/')"
  awk "BEGIN { print $a_wall / $e_wall, $a_rss / $e_rss, $k_wall / $a_wall, $k_rss / $a_rss, $o_wall / $c_wall, $o_rss / $c_rss }" >>"$work/ratios"
done
pairs=$(find "$year" -name '*.xml' | wc -l)
echo "folder after the rounds: $pairs pairs"

median() { # column
  cut -d' ' -f"$1" "$work/ratios" | sort -g | awk '{ v[NR] = $1 } END { m = (NR + 1) / 2; printf "%.2f", (v[int(m)] + v[int(m + 0.5)]) / 2 }'
}
printf '%-44s %8s %8s %6s\n' "median of the pairs ($rounds rounds)" "wall" "peak RSS" "goal"
printf '%-44s %8s %8s %6s\n' "year's folder / empty folder, no options" "$(median 1)" "$(median 2)" "1.10"
printf '%-44s %8s %8s %6s\n' "-keep $history / no options, year's folder" "$(median 3)" "$(median 4)" "1.20"
printf '%-44s %8s %8s %6s\n' "-only-changed / no options, year's folder" "$(median 5)" "$(median 6)" "1.20"
