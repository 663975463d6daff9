#!/bin/sh
# getConfigs -git benchmark: orvane-sim serves one ADOM of generated devices
# (20 KB configurations); each night is run twice, in alternated order,
# against the same simulator: into a folder alone, and into another folder
# with -git (the history's added cost). The first night fills both; each
# later night has 1% of the devices changed. Reported: wall and CPU of the
# first night and the median of the later nights' ratios (-git / without),
# the repository's objects and size after the last night against the same
# repository packed by `git gc` and `git repack -a -d -f` (the git CLI's size
# for that history once packed, with the deltas git finds itself; the loose
# objects of the later nights are shown apart),
# and `git fsck --full`, which must be clean.
#
# usage: bench/git/run.sh [--smoke] [--devices N] [--size BYTES] [--nights N] [BUILD_DIR]
#   --smoke        50 devices of 2 KB, one later night: a quick check for CI
#   --devices N    devices of the fleet (default 5000)
#   --size BYTES   configuration size per device (default 20000)
#   --nights N     later nights (default 3)
#   BUILD_DIR      where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs /usr/bin/time, curl, openssl, python3 and git.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
devices=5000
size=20000
nights=3
bench_smoke() { devices=50; size=2000; nights=1; }
. "$root/bench/lib.sh"
bench_args "devices size nights" "" "$@"
bench_init

# The fleet of night K: every 100th device's configuration names the night.
start_night() { # night
  python3 - "$work/fleet.json" "$devices" "$size" "$1" "$user" "$password" <<'PY'
import json, sys
out, count, size, night, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
def config(i):
    if night > 0 and i % 100 == 0:
        text = "config for FW-%05d, night %d\n" % (i, night)
        return {"config_text": text + "x" * max(0, size - len(text))}
    return {"config_size": size}
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.0.%d.%d" % (i // 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
            "os_ver": "7.0", "mr": 2, "patch": 12, "build": 523, "_sim": config(i)} for i in range(count)]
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

backup() { # folder [options...]: prints "<wall> <rss> <cpu>"
  folder=$1
  shift
  timed_run "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" -password "$password" \
    getConfigs -directory "$folder" "$@"
}

mkdir -p "$work/plain" "$work/with-git"
: >"$work/nights"
night=0
while [ "$night" -le "$nights" ]; do
  start_night "$night"
  # Alternated order, so that neither side always meets a warm cache.
  if [ $((night % 2)) -eq 0 ]; then
    plain=$(backup "$work/plain")
    git_run=$(backup "$work/with-git" -git "$work/repo")
  else
    git_run=$(backup "$work/with-git" -git "$work/repo")
    plain=$(backup "$work/plain")
  fi
  stop_sim
  echo "$night $plain $git_run" >>"$work/nights"
  echo "night $night: without -git $plain; with -git $git_run (wall s, peak KiB, CPU s)"
  night=$((night + 1))
done

git -C "$work/repo" fsck --full --no-progress >"$work/fsck.txt" 2>&1 || {
  echo "git fsck --full failed:" >&2
  cat "$work/fsck.txt" >&2
  exit 1
}
[ ! -s "$work/fsck.txt" ] || { echo "git fsck --full reported:" >&2; cat "$work/fsck.txt" >&2; exit 1; }
[ -z "$(git -C "$work/repo" status --porcelain)" ] || { echo "the work tree is apart from HEAD" >&2; exit 1; }
ours_kb=$(du -sk "$work/repo/.git" | cut -f1)
loose_kb=$(git -C "$work/repo" count-objects -v | awk '/^size:/ { print $2 }')
objects=$(git -C "$work/repo" count-objects -v | awk '/^count:/ { l = $2 } /^in-pack:/ { p = $2 } END { printf "%d loose, %d packed", l, p }')
cp -a "$work/repo" "$work/gc"
git -C "$work/gc" gc -q --prune=now
# Deltas found by git itself (gc alone keeps the deltas it finds in our packs).
git -C "$work/gc" repack -q -a -d -f
gc_kb=$(du -sk "$work/gc/.git" | cut -f1)

median() { # awk expression over the later nights' columns
  awk -v n="$nights" "NR > 1 { print $1 }" "$work/nights" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
awk -v d="$devices" -v s="$size" -v n="$nights" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
  'NR == 1 { printf "fleet: %d devices x %d bytes, 1 ADOM; %d later nights with 1%% changed; load average %s\n", d, s, n, load
             printf "first night: wall %.2f s with -git / %.2f s without = %.2fx (aim: <= 1.5x); CPU %.2f / %.2f s = %.2fx\n", $5, $2, $5 / $2, $7, $4, $7 / $4 }' \
  "$work/nights"
printf 'later nights (median): wall %.2fx, CPU %.2fx with -git (aim: <= 1.2x); -git alone %.2f s wall\n' \
  "$(median '$5 / $2')" "$(median '$7 / $4')" "$(median '$5')"
echo "repository: $objects, $ours_kb KiB ($loose_kb KiB of loose objects: the nights' trees); after git gc and repack -adf $gc_kb KiB ($(awk -v a="$ours_kb" -v b="$gc_kb" 'BEGIN { printf "%.2f", a / b }')x; aim: <= 1.5x; without the loose objects $(awk -v a="$ours_kb" -v l="$loose_kb" -v b="$gc_kb" 'BEGIN { printf "%.2f", (a - l) / b }')x); git fsck --full clean"
