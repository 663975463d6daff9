#!/usr/bin/env python3
"""Writes an orvane-sim fleet for the listDevices benchmark.

usage: gen_fleet.py OUT.json ADOMS DEVICES_PER_ADOM USER PASSWORD

Device records look like a verbose dvmdb answer: the members the tool reads
plus the many others a real server sends (2-3 KB per record). The content is
deterministic, so runs are comparable.
"""
import json
import random
import sys


def device(rng, adom_index, index):
    serial = "VX%02dF%010d" % (rng.choice([40, 60, 100, 200, 600]), adom_index * 100000 + index)
    name = "FW-%03d-%05d" % (adom_index, index)
    ha = index % 10 == 0
    vdom_enabled = index % 4 == 0
    vdoms = [{"name": "root", "oid": 3, "opmode": "nat", "status": "", "comments": "",
              "vpn_id": 0, "node_flags": 0, "devid": name, "meta fields": {}}]
    if vdom_enabled:
        for v in range(rng.randint(1, 4)):
            vdoms.append({"name": "vdom%d" % v, "oid": 10 + v, "opmode": "nat", "status": "",
                          "comments": "tenant %d" % v, "vpn_id": v, "node_flags": 0,
                          "devid": name, "meta fields": {}})
    record = {
        "name": name, "hostname": name.lower(), "ip": "10.%d.%d.%d" % (adom_index, index // 250, 1 + index % 250),
        "sn": serial, "platform_str": "VX-%dF" % rng.choice([40, 60, 100, 200, 600]),
        "conn_status": rng.choice(["up", "up", "up", "down", "UNKNOWN"]),
        "flags": ["has_hdd", "vdom_enabled"] if vdom_enabled else ["has_hdd"],
        "vdom": vdoms,
        "ha_group_name": "cluster-%s" % name if ha else "",
        "ha_slave": ([{"name": name, "sn": serial, "role": "master", "idx": 0, "prio": 200,
                       "status": 1, "conf_status": 1, "did": name, "flags": None, "oid": 1}] +
                     [{"name": "%s-m%d" % (name, m), "sn": "%sM%d" % (serial, m), "role": "slave",
                       "idx": m, "prio": 100, "status": 1, "conf_status": 1, "did": name,
                       "flags": None, "oid": 1 + m} for m in range(1, rng.randint(2, 3))]) if ha else None,
        "os_ver": rng.choice(["6.0", "7.0"]), "mr": rng.choice([0, 2, 4]),
        "patch": rng.choice([-1, 0, 3, 12, 15]), "build": rng.randint(100, 3000),
        "adm_usr": "admin", "app_ver": "", "av_ver": "91.00512(2023-01-01 00:00)",
        "beta": -1, "branch_pt": 1828, "checksum": "%032x" % rng.getrandbits(128),
        "conf_status": "insync", "conn_mode": "passive", "db_status": "nomod",
        "desc": "Managed firewall number %d in ADOM %d, rack %d" % (index, adom_index, index % 40),
        "dev_status": "installed", "fap_cnt": rng.randint(0, 40), "faz.full_act": 0,
        "faz.perm": 15, "faz.quota": 0, "faz.used": 0, "fex_cnt": 0, "first_tunnel_up": 1,
        "foslic_cpu": 0, "foslic_dr_site": "disable", "foslic_inst_time": 0,
        "foslic_last_sync": 0, "foslic_ram": 0, "foslic_type": "temporary", "foslic_utm": None,
        "fsw_cnt": rng.randint(0, 24), "ha_mode": "a-p" if ha else "standalone",
        "hdisk_size": 30720, "hw_rev_major": 0, "hw_rev_minor": 0, "ips_ext": 0,
        "ips_ver": "6.00741(2015-12-01 02:30)", "last_checked": 1700000000 + index,
        "last_resync": 1700000000 + index, "latitude": "48.%06d" % rng.randint(0, 999999),
        "longitude": "11.%06d" % rng.randint(0, 999999), "lic_flags": 0,
        "lic_region": "", "location_from": "GUI(10.0.0.1)", "logdisk_size": 30235,
        "maxvdom": 10, "meta fields": {"Company/Organization": "Example Corp",
                                       "Contact Email": "noc@example.net",
                                       "Contact Phone Number": "+49 89 000000",
                                       "Country": "DE", "Province/State": "BY",
                                       "City": "Munich", "Address": "Street %d" % index},
        "mgmt.__data": [0, 0, 0, 0, 0, 0, 0, 0], "mgmt_id": rng.getrandbits(31),
        "mgmt_if": "port1", "mgmt_mode": "fmgfaz", "mgt_vdom": "root", "module_sn": "",
        "mr_extra": 0, "node_flags": 0, "oid": 1000 + index, "opts": 0,
        "os_type": "vos", "psk": "", "role": "master" if ha else "", "tab_status": "",
        "tunnel_cookie": "", "tunnel_ip": "169.254.%d.%d" % (adom_index, 1 + index % 250),
        "vm_cpu": 0, "vm_cpu_limit": 0, "vm_lic_expire": 0, "vm_mem": 0,
        "vm_mem_limit": 0, "vm_status": 0,
        "install_history": [{"rev": r, "user": "admin", "time": 1690000000 + 3600 * r,
                             "desc": "Install of policy package revision %d" % r,
                             "state": "done"} for r in range(rng.randint(3, 6))],
    }
    if record["ha_slave"] is None:
        del record["ha_slave"]
    return record


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    out, adoms, per_adom, user, password = sys.argv[1:]
    rng = random.Random(20240305)
    fleet = {
        "server": {"Hostname": "orv-bench", "Platform Full Name": "Orvane-VM64",
                   "Serial Number": "ORVVM0000000001", "Build": "2530",
                   "Max Number of Admin Domains": 1000, "Major": 7, "Minor": 0, "Patch": 12},
        "users": [{"user": user, "passwd": password}],
        "adoms": [],
    }
    for a in range(int(adoms)):
        fleet["adoms"].append({
            "name": "adom-%03d" % a, "oid": 200 + a, "restricted_prds": "vos", "mode": "gms",
            "os_ver": "7.0", "mr": 2, "workspace_mode": 0,
            "devices": [device(rng, a, i) for i in range(int(per_adom))],
        })
    with open(out, "w") as f:
        json.dump(fleet, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
