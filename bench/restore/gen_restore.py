#!/usr/bin/python3
"""Generates the restore benchmark's input: a 7.0 fleet and an SD-WAN document.

usage: gen_restore.py FLEET.json DOC.xml TEMPLATES INTERFACES DEVICES USER PASSWORD

Every template has INTERFACES mapped interfaces (two zones), each mapped on
all DEVICES, with a default parameter set and one differing device set, so
that every kind of variable and every kind of device value occurs.
"""
import json
import sys


def main():
    fleet_file, doc_file = sys.argv[1], sys.argv[2]
    templates, interfaces, devices = (int(x) for x in sys.argv[3:6])
    user, password = sys.argv[6], sys.argv[7]
    names = ["FW%03d" % i for i in range(1, devices + 1)]
    fleet = {
        "server": {"Hostname": "orv-bench", "Platform Full Name": "Orvane-VM64",
                   "Serial Number": "ORVVM7000000099", "Build": "0166",
                   "Max Number of Admin Domains": 10, "Major": 7, "Minor": 0, "Patch": 3},
        "users": [{"user": user, "passwd": password}],
        "adoms": [{"name": "root", "oid": 3, "restricted_prds": "vos", "mode": "gms",
                   "os_ver": "7.0", "mr": 0, "workspace_mode": 0, "devices": []},
                  {"name": "bench", "oid": 101, "restricted_prds": "vos", "mode": "gms",
                   "os_ver": "6.0", "mr": 4, "workspace_mode": 0,
                   "devices": [{"name": n, "hostname": n.lower(), "sn": "VX100F%010d" % i,
                                "platform_str": "VX-100F", "conn_status": "up",
                                "vdom": [{"name": "root"}]}
                               for i, n in enumerate(names)]}],
        "sdwan70": {"workspace": False},
    }
    with open(fleet_file, "w") as f:
        json.dump(fleet, f)

    def params(attrs, gateway, source):
        return ("     <parameters%s>\n      <cost>5</cost>\n      <priority>1</priority>\n"
                "      <ratio>1</ratio>\n      <weight>10</weight>\n"
                "      <gateway>%s</gateway>\n      <gateway6>2001:db8::1</gateway6>\n"
                "      <source>%s</source>\n      <source6>::</source6>\n"
                "      <status>enable</status>\n     </parameters>\n" % (attrs, gateway, source))

    out = ['<sdwandata version="1" hostname="bench:443" platform="Orvane-VM64" '
           'serial="ORVVM6400000099" firmware="6.4.5-build1234" generated="0">\n']
    for t in range(templates):
        out.append(' <template adom="bench" version="6.4" name="tmpl-%03d">\n' % t)
        for n in names:
            out.append("  <member>\n   <device>%s</device>\n   <vdom>root</vdom>\n"
                       "   <platform>VX-100F</platform>\n  </member>\n" % n)
        zones = [("underlay", interfaces - interfaces // 2), ("overlay", interfaces // 2)]
        for zone, count in zones:
            if count == 0:
                continue
            out.append('  <zone name="%s">\n' % zone)
            for i in range(count):
                out.append("   <interface>\n    <member>m%d</member>\n"
                           "    <normalized>n%d</normalized>\n" % (i, i))
                for d, n in enumerate(names):
                    out.append('    <physical device="%s" vdom="root" source="device">port%d'
                               "</physical>\n" % (n, d + 1))
                out.append(params(' default="true"', "192.0.2.1", "0.0.0.0"))
                out.append(params(' device="%s" vdom="root"' % names[0], "198.51.100.1",
                                  "198.51.100.2"))
                out.append("   </interface>\n")
            out.append("  </zone>\n")
        out.append(" </template>\n")
    out.append("</sdwandata>")
    with open(doc_file, "w") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
