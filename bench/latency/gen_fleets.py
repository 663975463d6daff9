#!/usr/bin/env python3
"""Writes the two orvane-sim fleets of the latency benchmark.

usage: gen_fleets.py LIST.json COLLECT.json ADOMS DEVICES_PER_ADOM USER PASSWORD DELAY_MS

LIST.json: the listDevices fleet of ../listdevices/gen_fleet.py (ADOMS of
DEVICES_PER_ADOM records of 2-3 KB). COLLECT.json: a 6.4 server whose ADOMS
user ADOMs each hold the demo fleet's "branch" SD-WAN configuration cut to
its first profile with two devices and its first member (about six reads
per ADOM).
Both answer every JSON-RPC request after DELAY_MS, as a real server does.
"""
import copy
import json
import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "listdevices"))
import gen_fleet  # noqa: E402


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    list_out, collect_out, adoms, per_adom, user, password, delay = sys.argv[1:]
    adoms, per_adom, delay = int(adoms), int(per_adom), int(delay)

    rng = random.Random(20240305)
    fleet = {
        "server": {"Hostname": "orv-bench", "Platform Full Name": "Orvane-VM64",
                   "Serial Number": "ORVVM0000000001", "Build": "2530",
                   "Max Number of Admin Domains": 100000, "Major": 7, "Minor": 0,
                   "Patch": 12, "delay_ms": delay},
        "users": [{"user": user, "passwd": password}],
        "adoms": [{"name": "adom-%03d" % a, "oid": 200 + a, "restricted_prds": "vos",
                   "mode": "gms", "os_ver": "7.0", "mr": 2, "workspace_mode": 0,
                   "devices": [gen_fleet.device(rng, a, i) for i in range(per_adom)]}
                  for a in range(adoms)],
    }
    with open(list_out, "w") as f:
        json.dump(fleet, f, separators=(",", ":"))

    with open(os.path.join(here, "..", "..", "demo", "fleet-sdwan64.json")) as f:
        demo = json.load(f)
    branch = next(a for a in demo["adoms"] if a["name"] == "branch")
    sdwan = copy.deepcopy(demo["sdwan64"]["branch"])
    profile = sdwan["profiles"][0]
    profile["scope member"] = profile["scope member"][:2]
    profile["members"] = profile["members"][:1]
    sdwan["profiles"] = [profile]
    collect = {
        "server": dict(demo["server"], **{"Max Number of Admin Domains": 100000,
                                           "delay_ms": delay}),
        "users": [{"user": user, "passwd": password}],
        "adoms": [],
        "sdwan64": {},
    }
    for a in range(adoms):
        name = "branch-%03d" % a
        entry = copy.deepcopy(branch)
        entry["name"] = name
        entry["oid"] = 1000 + a
        if a > 0:
            entry["devices"] = []  # one set of devices; their status is read by name
        collect["adoms"].append(entry)
        collect["sdwan64"][name] = sdwan
    with open(collect_out, "w") as f:
        json.dump(collect, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
