#!/bin/sh
# getConfigs' own CPU against the work it owes: orvane-sim serves one ADOM of
# generated devices (500 KB configurations, Base64 in the proxy answers);
# curl posts the same proxy requests over one connection and stores each
# answer in a file (its user CPU is the TLS decryption and the writing), and
# `openssl speed` gives SHA-1's user CPU for the same decoded bytes. zuvedur's
# user CPU for the backup is set against their sum (goal: at most 1.25 times).
# Rounds alternate curl, openssl speed and zuvedur; the medians of each and
# of the rounds' ratios are reported. With --profile
# one more zuvedur run goes under `perf record` (user space only) and its
# samples are split into TLS, SHA-1, Base64, JSON, copies, our code and the
# rest.
#
# usage: bench/getconfigs/cpu.sh [--smoke] [--devices N] [--size BYTES] [--rounds N]
#                                [--profile] [BUILD_DIR]
#   --smoke       20 devices of 20 KB, one round: a quick check for CI
#   --devices N   devices (default 2000)
#   --size BYTES  configuration size per device (default 500000)
#   --rounds N    alternated rounds of curl, openssl speed and zuvedur (default 5)
#   --profile     also profile one zuvedur run (needs perf)
#   BUILD_DIR     where bin/zuvedur and bin/orvane-sim are (default: build)
# Needs curl, openssl, python3 (and perf for --profile).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
devices=2000
size=500000
rounds=5
profile=0
bench_smoke() { devices=20; size=20000; rounds=1; }
. "$root/bench/lib.sh"
bench_args "devices size rounds" "profile" "$@"
batch=10  # getConfigs' default -size
bench_init
echo "load: $(uptime)"

# user_cpu REPORT COMMAND...: runs the command (output to $work/out.txt and
# $work/err.txt; a failure ends the benchmark) and writes its user CPU
# seconds, children included, to REPORT.
user_cpu() {
  report=$1
  shift
  python3 -c '
import os, sys
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
open(sys.argv[1], "w").write("%.4f\n" % usage.ru_utime)
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1)
' "$report" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "failed: $*" >&2
    tail -n 20 "$work/err.txt" >&2
    exit 1
  }
  cat "$report"
}

python3 - "$work/fleet.json" "$devices" "$size" "$user" "$password" <<'PY'
import json, sys
out, count, size, user, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
devices = [{"name": "FW-%05d" % i, "hostname": "fw-%05d" % i, "ip": "10.0.%d.%d" % (i // 250, 1 + i % 250),
            "sn": "VX100F%010d" % i, "platform_str": "VX-100F", "conn_status": "up",
            "flags": [], "vdom": [{"name": "root"}], "ha_group_name": "",
            "os_ver": "7.0", "mr": 2, "patch": 12, "build": 523,
            "_sim": {"config_size": size}} for i in range(count)]
fleet = {"server": {"Hostname": "orv-bench", "Serial Number": "ORVVM0000000001", "Major": 7, "Minor": 0},
         "users": [{"user": user, "passwd": password}],
         "backup": {"secrets": "stable"},
         "adoms": [{"name": "root", "oid": 100, "restricted_prds": "vos", "mode": "gms",
                    "os_ver": "7.0", "mr": 2, "workspace_mode": 0, "devices": devices}]}
json.dump(fleet, open(out, "w"))
PY
start_sim "$work/fleet.json"

session=$(curl -sS --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' --data-binary \
  "{\"method\":\"exec\",\"params\":[{\"url\":\"sys/login/user\",\"data\":{\"passwd\":\"$password\",\"user\":\"$user\"}}],\"session\":\"\"}" \
  "$url?" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')
# The proxy requests of a getConfigs run, one curl configuration entry each,
# every answer stored in its own file.
python3 - "$work" "$devices" "$batch" "$session" "$url" "$SSL_CERT_FILE" <<'PY'
import json, sys
work, count, batch, session, url, ca = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
entries = []
for b, start in enumerate(range(0, count, batch)):
    targets = ["/adom/root/device/FW-%05d" % i for i in range(start, min(start + batch, count))]
    body = {"method": "exec", "params": [{"url": "/sys/proxy/json",
            "data": {"action": "get", "resource": "/api/v2/monitor/system/config/backup/?scope=global",
                     "target": targets}, "option": "", "scope member": None, "expand datasrc": None}],
            "session": session, "verbose": 0, "sub fetch": 0}
    request = "%s/req.%06d.json" % (work, b)
    with open(request, "w") as f:
        json.dump(body, f, separators=(",", ":"))
    entries.append('url = "%s?"\ncacert = "%s"\nheader = "Content-Type: application/json"\n'
                   'data-binary = "@%s"\noutput = "%s/answers/%06d.json"\nsilent\nshow-error\n'
                   % (url, ca, request, work, b))
open(work + "/curl.cfg", "w").write("next\n".join(entries))
PY

decoded=$((devices * size))
# SHA-1 over the decoded bytes, in the blocks the backup hashes (64 KiB):
# openssl speed's rate (user CPU) for that block size, taken each round.
sha1_seconds=1
sha1_cpu() {
  rate=$(openssl speed -evp sha1 -bytes 65536 -seconds "$sha1_seconds" 2>/dev/null |
    awk '$1 == "sha1" { v = $NF; sub(/k$/, "", v); print v * 1000 }')
  [ -n "$rate" ] || { echo "openssl speed gave no SHA-1 rate" >&2; exit 1; }
  awk "BEGIN { printf \"%.4f\\n\", $decoded / $rate }"
}

zuvedur_run() { # REPORT [prefix command...]
  report=$1
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  user_cpu "$report" "$@" "$zuvedur" -host 127.0.0.1 -port "$port" -user "$user" \
    -password "$password" getConfigs -directory "$work/out"
  files=$(find "$work/out" -name '*.conf' | wc -l)
  [ "$files" -eq "$devices" ] || { echo "expected $devices configuration files, found $files" >&2; exit 1; }
  rm -rf "$work/out"
}

: >"$work/curl.txt"
: >"$work/sha1.txt"
: >"$work/zv.txt"
: >"$work/ratio.txt"
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  rm -rf "$work/answers" && mkdir "$work/answers"
  c=$(user_cpu "$work/u.txt" curl -K "$work/curl.cfg")
  answers=$(find "$work/answers" -type f | wc -l)
  [ "$answers" -eq $(((devices + batch - 1) / batch)) ] || { echo "curl stored $answers answers" >&2; exit 1; }
  rm -rf "$work/answers"
  h=$(sha1_cpu)
  z=$(zuvedur_run "$work/u.txt")
  echo "$c" >>"$work/curl.txt"
  echo "$h" >>"$work/sha1.txt"
  echo "$z" >>"$work/zv.txt"
  awk "BEGIN { printf \"%.4f\\n\", $z / ($c + $h) }" >>"$work/ratio.txt"
  echo "round $r: curl $c s, SHA-1 $h s, zuvedur $z s (user CPU): $(tail -n 1 "$work/ratio.txt")"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "fleet: $devices devices of $size bytes, batches of $batch; $rounds alternated rounds, medians"
printf '%-52s %8s\n' "user CPU" "s"
printf '%-52s %8s\n' "curl storing the answers, one connection" "$(median "$work/curl.txt")"
printf '%-52s %8s\n' "SHA-1 of $decoded bytes (openssl speed, 64 KiB blocks)" "$(median "$work/sha1.txt")"
printf '%-52s %8s\n' "zuvedur getConfigs" "$(median "$work/zv.txt")"
echo "zuvedur against curl + SHA-1, median of the rounds: $(median "$work/ratio.txt") (goal 1.25)"

if [ "$profile" -eq 1 ]; then
  report() { perf report -i "$1" --no-children --sort dso,sym -F overhead,dso,sym --stdio 2>/dev/null; }
  # libcrypto comes without symbols: SHA-1's code is told from the TLS
  # cipher's by the addresses a profile of `openssl speed` finds it at.
  perf record -q -e cycles:u -o "$work/sha1.data" \
    openssl speed -evp sha1 -bytes 65536 -seconds 1 >/dev/null 2>&1
  report "$work/sha1.data" >"$work/sha1.txt"
  zuvedur_run "$work/u.txt" perf record -q -e cycles:u -F 2000 -o "$work/perf.data" -- >/dev/null
  report "$work/perf.data" >"$work/perf.txt"
  echo "its top symbols:"
  grep '^ *[0-9.]*%' "$work/perf.txt" | sort -rn | head -n 15
  python3 - "$work/perf.txt" "$work/sha1.txt" <<'PY'
import re, sys
line = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[.\]\s+(.*)$")
def rows(path):
    for text in open(path, errors="replace"):
        m = line.match(text)
        if m:
            yield float(m.group(1)), m.group(2), m.group(3).strip()
# The addresses that hold 99% of openssl speed's SHA-1 samples in libcrypto.
hot = sorted((share, int(sym, 16)) for share, dso, sym in rows(sys.argv[2])
             if dso.startswith("libcrypto") and sym.startswith("0x"))
total, kept = sum(s for s, _ in hot), []
for share, address in reversed(hot):
    if sum(s for s, _ in kept) >= 0.99 * total:
        break
    kept.append((share, address))
low, high = (min(a for _, a in kept), max(a for _, a in kept)) if kept else (1, 0)
def part(dso, sym):
    if "sha1" in sym.lower() or (dso.startswith("libcrypto") and sym.startswith("0x")
                                 and low - 64 <= int(sym, 16) <= high + 64):
        return "SHA-1"
    if dso.startswith(("libssl", "libcrypto")):
        return "TLS (libssl, libcrypto)"
    if "base64" in sym.lower():
        return "Base64"
    if "json" in sym.lower():
        return "JSON (Boost.JSON and its handler)"
    if re.search(r"mem(cpy|move)", sym):
        return "copies (memcpy, memmove)"
    if dso.startswith("libcurl"):
        return "libcurl"
    if dso == "zuvedur":
        return "our code (the rest of zuvedur)"
    if dso.startswith("libc.so"):
        return "libc (system call wrappers, malloc)"
    return "other"
split = {}
for share, dso, sym in rows(sys.argv[1]):
    split[part(dso, sym)] = split.get(part(dso, sym), 0) + share
print("profile of one zuvedur run (user space, perf):")
for name, share in sorted(split.items(), key=lambda kv: -kv[1]):
    print("  %5.1f%%  %s" % (share, name))
PY
fi
