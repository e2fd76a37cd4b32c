#!/usr/bin/env python3
"""Times one acquisition pass of every runtime driver in dist/ against its simulated board, with the
board's default settings, and writes docs/benchmarks.md.

    ./build.sh && tools/benchmarks.py [--cycles N]

Each driver runs under `varnhost bench` on the real clock: the x86 runtime files natively (32-bit),
the ARM runtime files under qemu-arm (their times are the emulator's, reported apart). Every figure
is read against the floor: the same waits made by a bare loop of the same sleep in the same run.
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "dist")
VARNHOST = os.path.join(DIST, "bin", "varnhost")


def board_of(file):
    """The simulated board's word from a runtime file name (TavrelE.drv, Orbisk.drv, Nolvare.drv)."""
    name = file[: -len("E_ARMV4.drv")] if file.endswith("_ARMV4.drv") else file[: -len(".drv")]
    if name.endswith("E") or name.endswith("e"):
        name = name[:-1]
    return name.lower()


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def bench(file, cycles):
    out = subprocess.run(
        [VARNHOST, "bench", os.path.join(DIST, file), "--board", board_of(file), "--cycles", str(cycles), "--json"],
        capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def row(file, b):
    waits, wall = b["waits_asked_ms"]["median"], b["wall_ms"]["median"]
    # Without waits the ratios say nothing: the pass is all outside them.
    ratios = (f"{b['wall_to_waits']:.3f} | {b['wall_to_floor']:.3f}" if waits > 0 else "— | —")
    return (f"| {board_of(file)} | `{file}` | {waits:.0f} | {wall:.2f} | {ratios} | "
            f"{b['outside_waits_ms']['median']:.2f} | {b['accesses_per_pass']} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    args = parser.parse_args()
    files = sorted(f for f in os.listdir(DIST) if f.endswith(".drv"))
    head = ("| board | file | waits per pass (ms) | median wall per pass (ms) | wall / waits | wall / floor | "
            "outside the waits per pass (ms) | bus accesses per pass |\n| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    x86, arm = [], []
    for file in files:
        print(f"bench {file}", file=sys.stderr)
        (arm if file.endswith("_ARMV4.drv") else x86).append(row(file, bench(file, args.cycles)))
    with open(args.out, "w") as f:
        f.write("# What an acquisition pass costs\n\n")
        f.write("Written by `tools/benchmarks.py`; no test asserts any of these figures. Each runtime driver runs "
                f"{args.cycles} passes with its board's default settings and every channel enabled, against its "
                "simulated board, on the real clock (`varnhost bench`). The floor is the same sequence of waits "
                "made by a bare loop of the same sleep in the same run: what the machine can do at that moment. "
                "The host's scan cycle must be longer than a pass.\n\n")
        f.write(f"Machine: {machine()}; {datetime.date.today().isoformat()}.\n\n")
        f.write("## x86 runtime files (32-bit, native)\n\n" + head + "\n" + "\n".join(x86) + "\n\n")
        f.write("## ARM runtime files (under qemu-arm: the emulator's times)\n\n" + head + "\n" + "\n".join(arm) + "\n")
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
