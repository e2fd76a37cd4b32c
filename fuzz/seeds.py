#!/usr/bin/env python3
"""Writes the fuzzing corpus (fuzz/corpus/<harness>/) from host scripts the tests sent to varnhost.

Each script of a board becomes an input of the board's two driver harnesses, in the layout
fuzz/driver_fuzzer.cpp reads; the scripts themselves (the driver named by its file name only) seed
the script harness, and the smallest driver files of dist/ the driver-file reader's harness.
Usage: seeds.py --scripts DIR --dist DIR --corpus DIR --boards FILE [--per-harness N]
"""
import argparse
import hashlib
import json
import math
import os
import re
import shutil
import struct
import subprocess

CALLS = ["SvrGetProperty", "SvrEnumPropertyValue", "SvrSetProperty", "SvrDoHelp", "SvrGetChannel",
         "SvrEditProperty", "SvrEditCustomProperty", "SvrInitDevSet", "SvrInitDevRun", "SvrExitDevRun",
         "SvrCollectDevData", "SvrDevIOCtrl", "SvrGetDevInfo"]


def u16(n):
    return struct.pack("<H", n & 0xFFFF)


def u32(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


class Encoder:
    def __init__(self, wide):
        self.wide = wide

    def text(self, s):
        raw = s.encode("utf-16-le") if self.wide else s.encode("gbk", errors="replace")
        units = [raw[i:i + 2] for i in range(0, len(raw), 2)] if self.wide else [raw[i:i + 1] for i in range(len(raw))]
        units = units[:255]
        return bytes([0x80, len(units)]) + b"".join(units)

    def texts(self, items):
        items = items[:255]
        return bytes([len(items)]) + b"".join(self.text(t) for t in items)

    @staticmethod
    def value(v):
        if v == "nan" or (isinstance(v, float) and math.isnan(v)):
            return b"\x01"
        if v == "inf":
            return b"\x02"
        if v == "-inf":
            return b"\x03"
        v = float(v)
        if v == 0:
            return b"\x00"
        if v.is_integer() and -64 <= v <= 186:
            return bytes([int(v) + 69])
        return b"\x04" + struct.pack("<d", v)


def header(script, enc):
    out = b""
    archive = bytes.fromhex(script.get("archive", ""))[:65535]
    out += u16(len(archive)) + archive
    values = script.get("values", 128)
    if isinstance(values, list):
        values = values[:1023]
        out += u16(len(values)) + b"\xff" + b"".join(enc.value(v) for v in values)
    else:
        out += u16(min(int(values), 1023)) + b"\x00"
    reads = b""
    for r in script.get("bus", {}).get("reads", []):
        width = r.get("width", 8) // 8
        for v in r["values"]:
            reads += int(v).to_bytes(width, "little")
    reads = reads[:65535]
    return out + u16(len(reads)) + reads


def call_bytes(call, enc, properties):
    name = call["call"]
    out = bytes([CALLS.index(name)])
    if name == "SvrGetProperty":
        out += enc.texts([]) + enc.texts([])
    elif name == "SvrEnumPropertyValue":
        out += enc.text(call["name"]) + enc.texts(call.get("list", []))
    elif name == "SvrSetProperty":
        if "set" in call:
            names, texts = list(properties[0]), list(properties[1])
            for key, value in call["set"].items():
                if key in names:
                    texts[names.index(key)] = value
        else:
            names, texts = call["names"], call["values_text"]
        out += enc.texts(names) + enc.texts(texts)
    elif name == "SvrGetChannel":
        out += enc.texts([]) + b"\x00"
    elif name == "SvrEditProperty":
        out += b"\x00"
    elif name == "SvrCollectDevData":
        enabled = call.get("enabled", 1)
        if isinstance(enabled, list):
            out += b"\x02" + u16(len(enabled)) + bytes(int(e) & 0xFF for e in enabled)
        else:
            out += b"\x80" if enabled else b"\x81"
    elif name == "SvrDevIOCtrl":
        out += b"\x00" + enc.text(call["command"])
    elif name == "SvrGetDevInfo":
        out += enc.text(call.get("name_in", "")) + enc.text(call.get("file_in", ""))
        out += u32(call.get("first_in", 0)) + u32(call.get("second_in", 0)) + u32(call["index"])
    return out


def board_files(listing):
    """Board -> its file names (the configuration build's first), from the build's list of files."""
    boards = {}
    with open(listing, encoding="utf-8") as f:
        for line in f:
            names = re.findall(r'"([^"]*)"', line)
            if len(names) == 2:
                boards.setdefault(names[1], []).append(names[0])
    for names in boards.values():
        names.sort(key=lambda name: not name.endswith(".dll"))
    return boards


def properties_of(varnhost, dist, configuration):
    """The names and texts SvrGetProperty shows, for the "set" form of SvrSetProperty."""
    script = json.dumps({"driver": os.path.join(dist, configuration), "calls": [{"call": "SvrGetProperty"}]})
    answer = subprocess.run([varnhost, "script", "-"], input=script, capture_output=True, text=True, check=True)
    call = json.loads(answer.stdout)["calls"][0]
    return call["names"], call["values_text"]


def write(directory, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--boards", required=True, help="the build's generated/varn/board_files.inc")
    parser.add_argument("--per-harness", type=int, default=40)
    args = parser.parse_args()

    scripts = []
    for name in sorted(os.listdir(args.scripts)):
        with open(os.path.join(args.scripts, name), encoding="utf-8") as f:
            scripts.append(json.load(f))
    # The shortest scripts first: many small inputs cover the calls better than a few long ones.
    scripts.sort(key=lambda s: len(json.dumps(s, sort_keys=True)))

    shutil.rmtree(args.corpus, ignore_errors=True)
    varnhost = os.path.join(args.dist, "bin", "varnhost")
    files = board_files(args.boards)
    board_of = {name: board for board, names in files.items() for name in names}
    properties, counts, seen = {}, {}, set()
    for script in scripts:
        driver = script.get("driver")
        board = board_of.get(os.path.basename(driver)) if isinstance(driver, str) else None
        if board is None:
            continue
        if board not in properties:
            properties[board] = properties_of(varnhost, args.dist, files[board][0])
        for harness, wide in ((board + "_fuzzer", False), (board + "E_fuzzer", True)):
            enc = Encoder(wide)
            try:
                data = header(script, enc) + b"".join(call_bytes(c, enc, properties[board]) for c in script["calls"])
            except (KeyError, ValueError, TypeError):
                continue  # a script the tests send to see varnhost refuse it
            if (harness, data) in seen or counts.get(harness, 0) >= args.per_harness:
                continue
            seen.add((harness, data))
            counts[harness] = counts.get(harness, 0) + 1
            write(os.path.join(args.corpus, harness), data)
        kept = dict(script, driver="dist/" + os.path.basename(driver))
        data = json.dumps(kept, ensure_ascii=False).encode("utf-8")
        if counts.get("varnhost_script_fuzzer", 0) < 4 * args.per_harness and ("script", data) not in seen:
            seen.add(("script", data))
            counts["varnhost_script_fuzzer"] = counts.get("varnhost_script_fuzzer", 0) + 1
            write(os.path.join(args.corpus, "varnhost_script_fuzzer"), data)

    # The driver-file reader starts from the smallest file of each kind.
    for suffix in ("E_ARMV4.drv", "E.drv", ".dll"):
        files = [f for f in os.listdir(args.dist) if f.endswith(suffix) and (suffix != "E.drv" or "_ARMV4" not in f)]
        smallest = min(files, key=lambda f: os.path.getsize(os.path.join(args.dist, f)))
        with open(os.path.join(args.dist, smallest), "rb") as f:
            write(os.path.join(args.corpus, "varnhost_elf_fuzzer"), f.read())
    for harness in sorted(counts):
        print(f"{harness}: {counts[harness]} seeds")


if __name__ == "__main__":
    main()
