#!/usr/bin/env python3
"""The peer of the listDevices benchmark: a straightforward stdlib-only
script doing the same listing over one keep-alive HTTPS connection (login,
the ADOM list, every ADOM's device list, logout), printing the same table
columns aligned with two blanks.

usage: peer.py HOST PORT USER PASSWORD   (trusts $SSL_CERT_FILE)
"""
import http.client
import json
import os
import ssl
import sys


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    conn = http.client.HTTPSConnection(host, port, context=context)
    session = ""

    def rpc(method, url, data=None, verbose=0, **extra):
        params = {"url": url, "data": data, "option": ""}
        params.update(extra)
        body = json.dumps({"method": method, "params": [params], "session": session,
                           "verbose": verbose})
        conn.request("POST", "/jsonrpc", body, {"Content-Type": "application/json"})
        return json.loads(conn.getresponse().read())

    session = rpc("exec", "sys/login/user", {"passwd": password, "user": user})["session"]
    adoms = rpc("get", "/dvmdb/adom", verbose=1,
                filter=[["restricted_prds", "==", "vos"]])["result"][0]["data"]
    rows = [["Device name", "Platform", "SN", "IP", "ADOM", "Version", "Build", "HA Name",
             "HA Role", "Connection", "VDOMs"]]
    for adom in adoms:
        answer = rpc("get", "/dvmdb/adom/%s/device" % adom["name"], verbose=1)
        for d in answer["result"][0].get("data") or []:
            version = "%s.%d.%d" % (d["os_ver"][:1], d["mr"], d["patch"])
            master = d.get("ha_group_name") != ""
            flags = d.get("flags") or []
            enabled = "vdom_enabled" in flags
            vdoms = "enabled(%d)" % len(d.get("vdom") or []) if enabled else "disabled"
            row = [d["name"], d["platform_str"], d["sn"], d["ip"], adom["name"], version,
                   "%d" % d["build"], d.get("ha_group_name", ""),
                   "master" if master else "standalone", d["conn_status"], vdoms]
            rows.append(row)
            if master:
                for m in d.get("ha_slave") or []:
                    if m.get("role") == "slave":
                        rows.append(row[:2] + [m.get("sn", "")] + row[3:8] + ["slave"] + row[9:])
    rpc("exec", "sys/logout")
    conn.close()
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = sys.stdout
    for r in rows:
        out.write("  ".join(c.ljust(w) for c, w in zip(r[:-1], widths)) + "  " + r[-1] + "\n")


main()
