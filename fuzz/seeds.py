#!/usr/bin/env python3
"""Builds the raw seed inputs of every fuzz target from the repository's own
test data: the string literals of the unit tests, the demo fleets and the
end-to-end fixtures. Usage: seeds.py OUTDIR (one subfolder per target).
fuzz.sh then keeps only the seeds that add coverage (libFuzzer -merge)."""
import hashlib
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LITERAL = re.compile(r'R"(\w*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def literals(path):
    """The string literals of a C++ file, adjacent ones joined."""
    text = path.read_text(encoding="utf-8")
    out, current, end = [], None, -1
    for m in LITERAL.finditer(text):
        if m.group(2) is not None:
            value = m.group(2)
        else:
            value = re.sub(r"\\(.)", lambda e: ESCAPES.get(e.group(1), e.group(1)), m.group(3))
        if current is not None and text[end:m.start()].strip() == "":
            current += value
        else:
            if current is not None:
                out.append(current)
            current = value
        end = m.end()
    if current is not None:
        out.append(current)
    return out


def unit(name):
    return literals(ROOT / "tests" / "unit" / name)


def json_like(texts):
    return [t for t in texts if t.lstrip().startswith(("{", "["))]


def fleet_devices():
    for fleet in sorted((ROOT / "demo").glob("*.json")):
        data = json.loads(fleet.read_text())
        for adom in data.get("adoms", []):
            for device in adom.get("devices", []):
                yield json.dumps(device)


def put(outdir, target, payloads, prefixes=(b"",)):
    folder = outdir / target
    folder.mkdir(parents=True, exist_ok=True)
    for payload in payloads:
        raw = payload.encode("utf-8") if isinstance(payload, str) else payload
        for prefix in prefixes:
            data = prefix + raw
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    outdir = pathlib.Path(sys.argv[1])
    sel = lambda *ns: [bytes([n]) for n in ns]

    queries = json_like(unit("queries_test.cpp"))
    selection = json_like(unit("backup_selection_test.cpp"))
    metafields = json_like(unit("restore_metafields_test.cpp"))
    workspace = json_like(unit("restore_workspace_test.cpp"))
    writes = json_like(unit("restore_writes_test.cpp") + unit("restore_fill_test.cpp"))
    put(outdir, "fuzz_answers", queries + json_like(unit("envelope_test.cpp")), sel(0, 1, 2, 3, 4, 5))
    put(outdir, "fuzz_answers", selection, sel(6, 7))
    put(outdir, "fuzz_answers", metafields, sel(8, 9, 10, 17))
    put(outdir, "fuzz_answers", workspace, sel(11, 12))
    put(outdir, "fuzz_answers", writes, sel(13, 14, 15, 16))

    session = json_like(unit("session_test.cpp"))
    put(outdir, "fuzz_session", session, sel(0, 1, 3))
    tokens = [t for t in session if "access_token" in t or "error" in t]
    sessions = [t for t in session if '"session"' in t]
    put(outdir, "fuzz_session", [a + "\0" + b for a in tokens[:4] for b in sessions[:4]], sel(2))

    put(outdir, "fuzz_proxy_reply", json_like(unit("backup_proxy_test.cpp")))

    rows = [t for t in json_like(unit("listdevices_rows_test.cpp")) if t.lstrip().startswith("{")]
    put(outdir, "fuzz_device_row", rows + list(fleet_devices()))

    documents = [t for t in unit("sdwan_document_test.cpp") if "<" in t]
    documents.append((ROOT / "tests/e2e/fixtures/collect-sdwan64.xml").read_text())
    put(outdir, "fuzz_sdwan", documents, sel(0))
    put(outdir, "fuzz_sdwan", json_like(unit("sdwan_queries_test.cpp")), sel(1, 2, 3, 4))

    config = "#config-version=VX200F-7.0.12\nconfig system global\n    set hostname \"hq\"\nend\n"
    import base64
    encoded = base64.b64encode(config.encode()).decode()
    put(outdir, "fuzz_base64", [config, encoded, encoded[:-3], encoded[:10] + "\r\n" + encoded[10:],
                                "QQ==", "QUI=", "QUJD", "QQ=", "QQ==QQ==", "Q\nQ\r\n==", "A", "!", ""])

    argv = [["-host", "10.0.0.1", "-port", "8443", "listDevices", "-only-master"],
            ["--loglevel=debug", "-version"], ["-port=0x1_F", "getConfigs", "-size", "-3"],
            ["-h"], ["getConfigs", "-help"], ["--", "-host"], ["-", "x"], ["-port", "99999999999999999999"],
            ["-version=false", "getConfigs", "-device=a", "-size=0o17", "--only-master=T"]]
    put(outdir, "fuzz_flags", ["\0".join(a) for a in argv])

    texts = ["plain", "tab\tseparated\tcells\nsecond\trow\n", "caf\u00e9 \u65e5\u672c\t\u00e9\n",
             "\xff\xfe bad", "%v %q %d %x %.2f %-8s %%", '{"a":[1,2.5,"x",null,true]}', "\u2028\x7f\x01"]
    put(outdir, "fuzz_text", [t.encode("utf-8", "surrogateescape") if "\xff" not in t
                              else b"\xff\xfe bad" for t in texts])


main()
