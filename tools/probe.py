#!/usr/bin/env python3
"""Outside probe: random and adversarial host scripts against every deliverable, through varnhost.

    tools/probe.py [--scripts N] [--seed S] [--jobs J] [--build DIR] [BOARD...]

For each board (all of them when none is named), N scripts are made from what the driver itself
says (its properties and their choices, its channels), mixed with texts, numbers, archives and
arrays a host should never send, and every script runs on the board's three files: the
configuration and x86 runtime files through the sanitized varnhost builds, the ARM file through
varnhost under qemu-arm. A finding is:

- varnhost or a driver call crashing, or a sanitizer's report;
- an error that is not exactly one `varnhost: ` line (with the error document on standard output
  for a script that stopped while calls ran, nothing for one refused before);
- a value array whose length changed, or a pass or write that left a value that is not finite
  where the array held a finite one;
- the x86 and ARM runtime files answering one script differently (the access path, "io" or
  "memory", aside; values compared to 1e-9 relative, the x86 build computing in the x87's wider
  registers; where the ARM build has a stub back end, what passes and writes read and return).

A pass stopped by varnhost (too many bus events, no return in time) is no finding: no setting is
validated, and a typed repeat count may ask for years. Findings are kept in build/probe/ with their
scripts; the run ends with one line per board and exits 1 when anything was found.
"""
import argparse
import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "dist")
VARNHOST = os.path.join(DIST, "bin", "varnhost")
BUILD = os.path.join(ROOT, "build")


def built(*parts):
    return os.path.join(BUILD, *parts)

HOSTILE_TEXTS = ["", " ", "-1", "0", "4294967296", "-2147483649", "99999999999999999999", "1e999", "nan",
                 "inf", "-inf", "0x40", "１２", "3.5", "1,2", "=", "(", ")", "\u00e9", "\u4e2d\u6587", "x" * 300]
HOSTILE_NUMBERS = [0, -1, 1, 0.5, 2.5, -2.5, 1e300, -1e300, 4294967296, "nan", "inf", "-inf"]


def board_list():
    boards = {}
    with open(built("generated", "varn", "board_files.inc"), encoding="utf-8") as f:
        for m in re.finditer(r'VARN_BOARD_FILE\("([^"]+)", "([^"]+)", \d+\)', f.read()):
            boards.setdefault(m.group(2), []).append(m.group(1))
    return boards


def run_script(script, sanitized):
    env = dict(os.environ)
    host = VARNHOST
    if sanitized:
        host = built("sanitized", "varnhost")
        env["VARNHOST_I386"] = built("x86_32", "sanitized", "varnhost_i386")
    p = subprocess.run([host, "script", "-"], input=json.dumps(script).encode(), capture_output=True, env=env,
                       timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def describe(path):
    """What the driver says of itself: property names and choices, and its channel count."""
    answer = json.loads(run_script({"driver": path, "calls": [{"call": "SvrGetProperty"}, {"call": "SvrGetChannel"}]},
                                   False)[1])
    names = answer["calls"][0]["names"]
    channels = len(answer["calls"][1]["names"])
    calls = [{"call": "SvrEnumPropertyValue", "name": n} for n in names]
    lists = json.loads(run_script({"driver": path, "calls": calls}, False)[1])["calls"]
    return {"names": names, "choices": [c.get("list", []) for c in lists], "channels": channels}


def reaches_bus(path, board):
    """Whether a pass of this file reaches the bus (some ARM builds have a stub back end)."""
    answer = json.loads(run_script({"driver": path, "bus": {"board": board.lower()},
                                    "calls": [{"call": "SvrGetProperty"}, {"call": "SvrCollectDevData"}]}, False)[1])
    return any(e["op"] != "sleep" for e in answer["calls"][1]["io"])


def number(rng):
    return rng.choice(HOSTILE_NUMBERS) if rng.random() < 0.3 else round(rng.uniform(-12, 12), rng.choice([0, 1, 3]))


def property_value(rng, choices):
    r = rng.random()
    if choices and r < 0.6:
        return rng.choice(choices)
    if r < 0.8:
        return str(rng.choice([0, 1, 2, 3, 7, 8, 16, 100, 255, 256, 0x300, 1000]))
    return rng.choice(HOSTILE_TEXTS)


def command(rng, channels):
    channel = rng.choice([rng.randrange(max(channels, 1)), -1, channels, 2**31, "x", ""])
    value = number(rng)
    value = value if isinstance(value, str) else repr(value)
    forms = [f"VARN_WRITE({channel}={value})", f"VARN_WRITE({channel}={value}", f"VARN_WRITE({channel}=={value})",
             f"varn_write({channel}={value})", f"VARN_WRITE(={value})", f"VARN_WRITE({channel}=)",
             f" VARN_WRITE({channel}={value})tail", rng.choice(HOSTILE_TEXTS)]
    return rng.choice(forms[:2] * 4 + forms)


def make_script(rng, board, info):
    channels = info["channels"]
    script = {"bus": {"board": board.lower()} if rng.random() < 0.9 else {}, "calls": []}
    if rng.random() < 0.2:
        script["bus"]["reads"] = [{"port": rng.randrange(0x400), "width": rng.choice([8, 16, 32]),
                                   "values": [rng.randrange(2**32) for _ in range(rng.randrange(1, 4))]}]
    r = rng.random()
    if r < 0.3:
        script["archive"] = "".join(rng.choice("0123456789abcdef") for _ in range(2 * rng.randrange(0, 120)))
    if rng.random() < 0.3:
        script["values"] = rng.choice([0, 1, channels - 1, channels, channels + 5, 300]) if channels else 3
    elif rng.random() < 0.1:
        script["values"] = [number(rng) for _ in range(rng.randrange(0, channels + 3))]
    calls = script["calls"]
    if rng.random() < 0.95:
        calls.append({"call": "SvrGetProperty"})
    for _ in range(rng.randrange(1, 12)):
        kind = rng.choices(["set", "collect", "write", "init", "run", "exit", "enum", "channel", "info", "other"],
                           [25, 25, 15, 8, 8, 5, 4, 4, 3, 3])[0]
        if kind == "set" and calls and calls[0]["call"] == "SvrGetProperty":
            chosen = rng.sample(range(len(info["names"])), rng.randrange(1, min(4, len(info["names"])) + 1))
            calls.append({"call": "SvrSetProperty",
                          "set": {info["names"][i]: property_value(rng, info["choices"][i]) for i in chosen}})
        elif kind == "collect":
            enabled = 1 if rng.random() < 0.6 else (
                rng.choice([0, 1, -1, 2]) if rng.random() < 0.3 else
                [rng.choice([0, 1, 1, 5, -1]) for _ in range(rng.randrange(0, channels + 4))])
            calls.append({"call": "SvrCollectDevData", "enabled": enabled})
        elif kind == "write":
            calls.append({"call": "SvrDevIOCtrl", "command": command(rng, channels)})
        elif kind == "init":
            calls.append({"call": "SvrInitDevSet"})
        elif kind == "run":
            calls.append({"call": "SvrInitDevRun"})
        elif kind == "exit":
            calls.append({"call": "SvrExitDevRun"})
        elif kind == "enum":
            name = rng.choice(info["names"] + HOSTILE_TEXTS[:6])
            calls.append({"call": "SvrEnumPropertyValue", "name": name})
        elif kind == "channel":
            calls.append({"call": "SvrGetChannel"})
        elif kind == "info":
            calls.append({"call": "SvrGetDevInfo", "index": rng.choice([0, 1, 2, -1, 7])})
        else:
            calls.append({"call": rng.choice(["SvrDoHelp", "SvrEditProperty", "SvrEditCustomProperty"])})
    calls.append({"call": "SvrExitDevRun"})
    return script


def finite(v):
    return not isinstance(v, str)


def check_run(script, status, out, err):
    """The findings of one run of one file, as texts."""
    found = []
    # A driver's own assertion lines (a port number below 0 from a damaged archive, say) are its
    # diagnostics, as a debug build prints them; the call goes on after them.
    lines = [x for x in err.splitlines() if not x.startswith("varn driver: assertion failed")]
    err = "\n".join(lines)
    stopped = status != 0 and len(lines) == 1 and ("stopped after" in err or "did not return" in err)
    if "Sanitizer" in err or "runtime error" in err:
        return ["sanitizer report: " + err[:400]]
    if "driver crashed" in err or status < 0 or status > 2:
        return [f"crash (status {status}): {err.strip()[:300]}"]
    if status != 0:
        if len(lines) != 1 or not lines[0].startswith("varnhost: "):
            found.append("error is not one varnhost line: " + err[:300])
        if status == 1:
            try:
                if "error" not in json.loads(out):
                    found.append("stopped script without its error in the document")
            except json.JSONDecodeError:
                found.append("stopped script without a document")
        elif out.strip():
            found.append("refused script printed a document")
    if not out.strip():
        return found
    try:
        doc = json.loads(out)
    except json.JSONDecodeError:
        return found + ["answer is not JSON"]
    initial = script.get("values", 128)
    before = [0.0] * initial if isinstance(initial, int) else list(initial)
    for answer in doc.get("calls", []):
        after = answer.get("values", before)
        if len(after) != len(before):
            found.append(f"{answer['call']} changed the value array's length {len(before)} -> {len(after)}")
        elif answer["call"] in ("SvrCollectDevData", "SvrDevIOCtrl") and not stopped:
            for i, (a, b) in enumerate(zip(before, after)):
                if not finite(b) and (finite(a) or a != b):
                    found.append(f"{answer['call']} left {b} in values[{i}]")
                    break
        before = after
    return found


def normalised(out, bus):
    try:
        doc = json.loads(out)
    except json.JSONDecodeError:
        return out
    doc.pop("driver", None)
    doc.pop("flavour", None)
    for answer in doc.get("calls", []):
        for e in answer.get("io", []):
            e.pop("via", None)
        if not bus:  # a stub back end: what a pass or a write reads and returns is its own
            for key in ("io", "values"):
                answer.pop(key, None)
            if answer["call"] in ("SvrCollectDevData", "SvrDevIOCtrl"):
                answer.pop("result", None)
    if "error" in doc:
        doc["error"] = re.sub(r"\S+\.drv", "FILE", doc["error"])
        # A pass stopped for its bus events or by the watchdog: which comes first depends on the
        # machine's speed and on whether the build's accesses reach the bus; both are a stop.
        doc["error"] = re.sub(r": (stopped after \d+ bus events.*|the call did not return within .*)$",
                              ": stopped by varnhost", doc["error"])
    return doc


def close(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or abs(a - b) <= 1e-9 * max(abs(a), abs(b))
    return a == b


def first_difference(a, b, where=""):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return f"{where}.{k} only on one side"
            d = first_difference(a[k], b[k], f"{where}.{k}")
            if d:
                return d
        return ""
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{where}: {len(a)} against {len(b)} elements"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{where}[{i}]")
            if d:
                return d
        return ""
    return "" if close(a, b) else f"{where or 'answer'}: {json.dumps(a)[:120]} against {json.dumps(b)[:120]}"


def probe_one(board, files, info, seed, index):
    rng = random.Random(f"{seed}/{board}/{index}")
    script = make_script(rng, board, info)
    findings, answers = [], {}
    for f in files:
        s = dict(script, driver=os.path.join(DIST, f))
        arm = f.endswith("_ARMV4.drv")
        status, out, err = run_script(s, sanitized=not arm)
        answers[f] = (status, out, err)
        findings += [f"{f}: {x}" for x in check_run(s, status, out, err)]
    runtime = [f for f in files if f.endswith(".drv")]
    if len(runtime) == 2:
        (sa, oa, ea), (sb, ob, eb) = answers[runtime[0]], answers[runtime[1]]
        a, b = normalised(oa, info["arm_bus"]), normalised(ob, info["arm_bus"])
        difference = first_difference(a, b)
        if sa != sb or difference:
            findings.append(f"{runtime[0]} and {runtime[1]} differ: status {sa}/{sb}; "
                            f"{difference or (ea.strip() + ' | ' + eb.strip())[:300]}")
    stopped = any(s != 0 and ("stopped after" in e or "did not return" in e) for s, _, e in answers.values())
    if findings:
        os.makedirs(built("probe"), exist_ok=True)
        name = built("probe", f"{board}-{seed}-{index}.json")
        with open(name, "w", encoding="utf-8") as f:
            json.dump(dict(script, driver=os.path.join(DIST, files[0])), f, ensure_ascii=False, indent=1)
        findings = [f"{x} (script {name})" for x in findings]
    return findings, stopped


def main():
    global BUILD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scripts", type=int, default=200, help="scripts per board")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--build", default=BUILD, help="the build tree (its sanitized varnhost builds)")
    parser.add_argument("boards", nargs="*")
    args = parser.parse_args()
    BUILD = args.build
    boards = board_list()
    chosen = args.boards or sorted(boards)
    total = 0
    for board in chosen:
        files = boards[board]
        info = describe(os.path.join(DIST, next(f for f in files if f.endswith(".drv") and "ARMV4" not in f)))
        info["arm_bus"] = reaches_bus(os.path.join(DIST, next(f for f in files if f.endswith("_ARMV4.drv"))), board)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda i: probe_one(board, files, info, args.seed, i), range(args.scripts)))
        findings = [x for r in results for x in r[0]]
        stopped = sum(1 for r in results if r[1])
        for x in findings[:20]:
            print("  " + x)
        print(f"{board}: {args.scripts} scripts x {len(files)} files (ARM build "
              f"{'on the bus' if info['arm_bus'] else 'with a stub back end'}), {stopped} with a pass stopped by varnhost, "
              f"{len(findings)} findings", flush=True)
        total += len(findings)
    sys.exit(1 if total else 0)


if __name__ == "__main__":
    main()
