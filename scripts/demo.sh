#!/usr/bin/env bash
# The demo from a fresh machine: installs the packages, builds, starts the
# simulator on 127.0.0.1 with the bundled demo fleets and a freshly generated
# certificate, and runs every command of zuvedur against it. Output files land
# in demo-out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh build

out="$root/demo-out"
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

sh scripts/gen-cert.sh "$work/tls"
export SSL_CERT_FILE="$work/tls/ca.pem"

# start_sim NAME FLEET: starts a simulator and sets $port to its port.
start_sim() {
  local name=$1 fleet=$2
  build/bin/orvane-sim --fleet "$fleet" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
    --port 0 --requests-log "$out/$name-requests.jsonl" >"$work/$name.port" &
  pids+=($!)
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/$name.port" 2>/dev/null || true)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "orvane-sim $name did not start" >&2
  exit 1
}

zuvedur() { build/bin/zuvedur -host 127.0.0.1 -port "$port" -user admin -password Adm1n-pa55 "$@"; }
step() { printf '\n\033[1m$ zuvedur %s\033[0m\n' "$*"; }

start_sim fleet demo/fleet.json
echo "orvane-sim (demo fleet) on 127.0.0.1:$port"

step -commands
build/bin/zuvedur -commands

step listDevices -excel demo-out/devices.xlsx
zuvedur listDevices -excel "$out/devices.xlsx"

step -adom Branches listDevices -only-master
zuvedur -adom Branches listDevices -only-master || true

step getConfigs -directory demo-out/configs -size 4
mkdir -p "$out/configs"
zuvedur getConfigs -directory "$out/configs" -size 4
ls -l "$out/configs"
first_meta=$(ls "$out/configs"/*.xml | head -n 1)
printf '\n%s:\n' "$first_meta"; cat "$first_meta"; echo

# The nights after: every device encrypts its secrets afresh on each export,
# so without -ignore-secrets every configuration looks changed.
sleep 1  # pairs are stamped to the second
step getConfigs -directory demo-out/configs -only-changed -git demo-out/history -redact
zuvedur getConfigs -directory "$out/configs" -only-changed -git "$out/history" -redact 2>&1 |
  grep -E 'encrypted secrets|Git:|Backup summary'
sleep 1
step getConfigs -directory demo-out/configs -only-changed -ignore-secrets -git demo-out/history -redact -diff -
zuvedur getConfigs -directory "$out/configs" -only-changed -ignore-secrets -git "$out/history" -redact \
  -diff - 2>&1 | grep -E 'Git:|Backup summary'
echo "(an empty diff: nothing really changed)"
# A real change on one device, beside its re-encrypted secrets.
hq=$(curl -s --cacert "$SSL_CERT_FILE" "https://127.0.0.1:$port/_sim/config?adom=root&device=HQ-FW-A")
python3 -c 'import json, sys; print(json.dumps({"adom": "root", "device": "HQ-FW-A",
  "set": {"_sim": {"config_text": sys.argv[1].replace("set timezone 28", "set timezone 80", 1)
  .replace("end\n", "end\nconfig system dns\n    set primary 192.0.2.53\nend\n", 1)}}}))' "$hq" |
  curl -s --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' --data-binary @- \
    "https://127.0.0.1:$port/_sim/device" >/dev/null
sleep 1
step getConfigs -directory demo-out/configs -only-changed -ignore-secrets -git demo-out/history -redact -diff -
zuvedur getConfigs -directory "$out/configs" -only-changed -ignore-secrets -git "$out/history" -redact \
  -diff - 2>&1 | grep -vE '^\[.*\] (Device|Saved|Getting|Fetching)'
step "git -C demo-out/history log --stat"
git -C "$out/history" log --stat | cat

start_sim sdwan64 demo/fleet-sdwan64.json
echo
echo "orvane-sim (6.4 SD-WAN server) on 127.0.0.1:$port"
step workaroundSDWAN70 -collect -file demo-out/sdwan.xml
zuvedur workaroundSDWAN70 -collect -file "$out/sdwan.xml"
cat "$out/sdwan.xml"; echo

start_sim sdwan70 demo/fleet-sdwan70.json
echo
echo "orvane-sim (7.0 server) on 127.0.0.1:$port"
step workaroundSDWAN70 -restore -dry-run -file demo-out/sdwan.xml -plan demo-out/plan.txt
zuvedur workaroundSDWAN70 -restore -dry-run -file "$out/sdwan.xml" -plan "$out/plan.txt"
cat "$out/plan.txt"
step workaroundSDWAN70 -restore -file demo-out/sdwan.xml -plan demo-out/plan.json
zuvedur workaroundSDWAN70 -restore -file "$out/sdwan.xml" -plan "$out/plan.json"
step workaroundSDWAN70 -verify -file demo-out/sdwan.xml
zuvedur workaroundSDWAN70 -verify -file "$out/sdwan.xml"

echo
echo "What the 7.0 server now holds (templates, members, metafields, assignments):"
curl -s --cacert "$SSL_CERT_FILE" "https://127.0.0.1:$port/_sim/state" >"$out/sdwan70-state.json"
/usr/bin/python3 - "$out/sdwan70-state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
section = state.get("fleet", {}).get("sdwan70", state.get("sdwan70", {}))
print(json.dumps(section, indent=2, sort_keys=True))
PY
# A change made on the server behind the restore's back shows up in the
# verification, which then ends with status 1.
/usr/bin/python3 - "$out/sdwan70-state.json" "$work/changed-fleet.json" <<'PY'
import json, sys
fleet = json.load(open(sys.argv[1]))["fleet"]
for tmpl in fleet["sdwan70"]["templates"].get("branch", []):
    if tmpl["name"] == "hq-sdwan" and len(tmpl["members"]) > 1:
        tmpl["members"][1]["gateway"] = "203.0.113.7"
json.dump(fleet, open(sys.argv[2], "w"))
PY
curl -sf --cacert "$SSL_CERT_FILE" -X POST -H "Content-Type: application/json" \
  --data-binary @"$work/changed-fleet.json" \
  "https://127.0.0.1:$port/_sim/fleet" >/dev/null
step workaroundSDWAN70 -verify -file demo-out/sdwan.xml "(after a gateway changed on the server)"
zuvedur workaroundSDWAN70 -verify -file "$out/sdwan.xml" || echo "(exit status $?)"

echo
echo "Demo output is in demo-out/."
