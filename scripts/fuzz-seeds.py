#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets from the project's own fixtures
(data/sample) into OUTDIR/<target>/. The hand-written seeds in fuzz/corpus/
(and the inputs of crashes found) are used beside these."""
import json
import os
import struct
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sample = os.path.join(root, "data", "sample")
out = sys.argv[1]


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def lines(name, n):
    with open(os.path.join(sample, name), encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f][:n]


# A small BSON encoder for the extended JSON of the sample data.
def cstring(s):
    return s.encode() + b"\0"


def element(key, v):
    k = cstring(key)
    if isinstance(v, dict) and "$oid" in v:
        return b"\x07" + k + bytes.fromhex(v["$oid"])
    if isinstance(v, dict) and "$numberLong" in v:
        return b"\x12" + k + struct.pack("<q", int(v["$numberLong"]))
    if isinstance(v, dict) and "$date" in v:
        return b"\x09" + k + struct.pack("<q", int(v["$date"]))
    if isinstance(v, dict):
        return b"\x03" + k + document(v)
    if isinstance(v, list):
        return b"\x04" + k + document({str(i): e for i, e in enumerate(v)})
    if v is None:
        return b"\x0a" + k
    if isinstance(v, bool):
        return b"\x08" + k + (b"\x01" if v else b"\x00")
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"\x10" + k + struct.pack("<i", v)
        return b"\x12" + k + struct.pack("<q", v)
    if isinstance(v, float):
        return b"\x01" + k + struct.pack("<d", v)
    s = v.encode()
    return b"\x02" + k + struct.pack("<i", len(s) + 1) + s + b"\0"


def document(d):
    body = b"".join(element(k, v) for k, v in d.items())
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def frame(act, payload):
    p = payload.encode()
    return (bytes([act]) + struct.pack(">i", len(p)) + p).ljust(1024, b"\0")[:1024]


records = []
for name in ("bidding.jsonl", "result_20220219.jsonl", "result_20220218.jsonl",
             "site.jsonl", "site_login.jsonl", "spider_compete.jsonl"):
    for i, l in enumerate(lines(name, 8)):
        base = name.split(".")[0]
        put("json_read_fuzz", f"{base}-{i}.json", l)
        records.append((f"{base}-{i}", json.loads(l)))
for name, rec in records:
    put("bson_convert_fuzz", name + ".bson", document(rec))
    put("value_forms_fuzz", name, document(rec)[:256])
    put("coercions_fuzz", name, document(rec)[:128])

notifications = [
    '{"gtid":"65800000a1b2c3d4e5f60718","lteid":"65800009a1b2c3d4e5f60718","stype":"bidding"}',
    '{"gtid":"a","lteid":"b","stype":"x"}',
    '{"gtid":1,"lteid":null,"stype":"k","key":"ignored"}',
    "null",
    "[1,2]",
    "",
]
for i, n in enumerate(notifications):
    put("frame_handler_fuzz", f"notify-{i}", frame(4, n))
    put("json_read_fuzz", f"notify-{i}.json", n)
put("frame_handler_fuzz", "reply", frame(0, "a-b-x"))
put("frame_handler_fuzz", "one-byte", b"\x04")

with open(os.path.join(sample, "rule.yaml"), encoding="utf-8") as f:
    rule = f.read()
for t in ("rule_tables_fuzz", "config_yaml_fuzz", "config_detected_fuzz"):
    put(t, "sample-rule.yaml", rule)
