#!/usr/bin/env python3
"""Times one acquisition pass of every runtime driver of the board list against its simulated board, with the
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


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402  (the board list of the build)

# Every shipped file name with its simulated board's word, from the board list.
BOARD_OF = {f: board.lower() for board, files in probe.board_list().items() for f in files}


def board_of(file):
    return BOARD_OF[file]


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
    shares = (f"{100 * b['outside_share']:.2f} % | {100 * b['outside_less_trap_share']:.2f} % | "
              f"{b['wall_less_trap_to_floor']:.3f}" if waits > 0 else "— | — | —")
    trap = f"{b['trap_us_per_access']:.1f}" if b["accesses_per_pass"] else "—"
    each = f" ({b['waits_per_pass']} waits, ≥ {b['shortest_wait_ms']} ms each)" if b["waits_per_pass"] else ""
    return (f"| {board_of(file)} | `{file}` | {waits:.0f}{each} | {wall:.2f} | {ratios} | "
            f"{b['outside_waits_ms']['median']:.2f} | {b['accesses_per_pass']} | {trap} | {shares} |")


def bar(results):
    """Each board with waits against the bar: wall within 1.02 x the floor, and, where its waits come
    to 10 ms or more, at most 1 % of the pass outside the waits; raw, and less varnhost's cost of the
    trap."""
    lines = []
    for file, b in results:
        if b["waits_asked_ms"]["median"] <= 0:
            continue
        # The stricter reading: every board whose waits come to 10 ms or more in a pass, whether it
        # waits 10 ms at a time (Tavrel, Ulvest) or 1 ms at a time (the others).
        long_waits = b["waits_asked_ms"]["median"] >= 10
        raw_ok = b["wall_to_floor"] <= 1.02 and (not long_waits or b["outside_share"] <= 0.01)
        net_ok = b["wall_less_trap_to_floor"] <= 1.02 and (not long_waits or b["outside_less_trap_share"] <= 0.01)
        share = f"{100 * b['outside_share']:.2f} %" if long_waits else "—"
        lines.append(f"| `{file}` | {b['wall_to_floor']:.3f} | {share} | {'yes' if raw_ok else 'no'} | "
                     f"{'yes' if net_ok else 'no'} |")
    return ("| file | wall / floor | outside share | within the bar | within the bar, less the trap |\n"
            "| --- | ---: | ---: | --- | --- |\n" + "\n".join(lines) + "\n")


def sleep_study(samples):
    """The waits this machine keeps: relative and absolute-deadline sleeps, default and 1 ns slack."""
    tool = os.path.join(ROOT, "build", "tools", "sleep_study")
    if not os.access(tool, os.X_OK):
        return "(build/tools/sleep_study is missing: build first)\n"
    doc = json.loads(subprocess.run([tool, "--samples", str(samples)], capture_output=True, text=True,
                                    check=True).stdout)
    rows = ["| form | wait (ms) | sleeps | came back early | overshoot min (µs) | median | 99th percentile | max |",
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for f in doc["forms"]:
        o = f["overshoot_us"]
        rows.append(f"| {f['form']} | {f['ms']} | {f['n']} | {f['early']} | {o['min']:.1f} | {o['median']:.1f} | "
                    f"{o['p99']:.1f} | {o['max']:.1f} |")
    return (f"The thread's default timer slack here: {doc['default_slack_ns'] / 1000:.0f} µs. The forms take "
            "turns, so each meets the same load.\n\n" + "\n".join(rows) + "\n")


SERVE_SECTION = "## Modbus TCP: `varnhost serve` under load"

TRAP_NOTE = """What the trap costs, and why the 32-bit files paid more for it: every port instruction of an x86
runtime file faults, and varnhost's handler carries it out and returns. The C library's return from a
signal handler in a 32-bit process enters the kernel by the software interrupt INT 0x80, and on this
machine (a virtual machine) INT 0x80 alone costs about 10 µs, against 0.1 µs for a system call by the
vDSO's fast entry (SYSENTER): a trapped port read in a tight loop took 13.4 µs in a 32-bit process
and 1.2 µs in a 64-bit one, and the first trapped read after a 10 ms sleep had a tail of up to 2.9 ms.
The 32-bit varnhost now returns from its trap handler by its own restorer through the vDSO's entry
(the kernel restores every register from the signal frame as before; a test checks the general
registers, the x87 stack and the flags across a trapped access): a trapped read costs about 1.8 µs
in a tight loop in a small C program under load, what the column above shows with varnhost's bus
behind it, and the first one after a sleep 4 to 8 µs (the exception path is cold after the
processor idled), which the table leaves in the driver's share. On a target the same instruction is one ISA bus cycle (about
1 µs) and no signal at all."""

SLEEP_NOTE = """The choice: varnhost sleeps to an absolute deadline on the monotonic clock
(`clock_nanosleep` with `TIMER_ABSTIME`) and sets its own thread's timer slack to 1 ns whenever it runs
on the real clock. The slack is what decides: the default 50 µs is added to nearly every wait, and
1 ns removes it. The two forms keep a single wait alike; the deadline form is kept because a signal
that interrupts a wait adds nothing to it. No sleep came back early. The drivers' own `Sleep` stays
the relative `nanosleep` with the time left (a driver sets nothing of its host's thread); under
varnhost their waits reach varnhost's sleep."""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=11)
    parser.add_argument("--sleeps", type=int, default=200, help="samples of the sleep study per form")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    args = parser.parse_args()
    files = sorted(f for f in BOARD_OF if f.endswith(".drv"))
    head = ("| board | file | waits per pass (ms) | median wall per pass (ms) | wall / waits | wall / floor | "
            "outside the waits per pass (ms) | bus accesses per pass | trapping an access (µs) | outside share | "
            "outside share, less the trap | wall less the trap / floor |\n"
            "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    x86, arm, x86_results = [], [], []
    for file in files:
        print(f"bench {file}", file=sys.stderr)
        b = bench(file, args.cycles)
        (arm if file.endswith("_ARMV4.drv") else x86).append(row(file, b))
        if not file.endswith("_ARMV4.drv"):
            x86_results.append((file, b))
    print("sleep study", file=sys.stderr)
    sleeps = sleep_study(args.sleeps)
    # The serve benchmark's section is written by hand from tools/serve_bench.cpp's figures: keep it.
    kept = ""
    if os.path.exists(args.out):
        with open(args.out) as f:
            text = f.read()
        at = text.find(SERVE_SECTION)
        kept = text[at:] if at >= 0 else ""
    with open(args.out, "w") as f:
        f.write("# What an acquisition pass costs\n\n")
        f.write("Written by `tools/benchmarks.py`; no test asserts any of these figures. Each runtime driver runs "
                f"{args.cycles} passes with its board's default settings and every channel enabled, against its "
                "simulated board, on the real clock (`varnhost bench`). The floor is the same sequence of waits "
                "made by a bare loop of the same sleep in the same run: what the machine can do at that moment. "
                "The host's scan cycle must be longer than a pass. Run on a quiet machine: the cost of trapping an "
                "access and the waits' wake-up latency grow with the load.\n\n")
        f.write(f"Machine: {machine()}; {datetime.date.today().isoformat()}.\n\n")
        f.write("## x86 runtime files (32-bit, native)\n\n" + head + "\n" + "\n".join(x86) + "\n\n")
        f.write("## ARM runtime files (under qemu-arm: the emulator's times)\n\n" + head + "\n" + "\n".join(arm) + "\n\n")
        f.write("## The bar\n\nWall within 1.02 x the floor for every board, and at most 1 % of the pass outside the "
                "waits for every board whose waits come to 10 ms or more in a pass (read strictly: Tavrel and Ulvest "
                "wait 10 ms at a time, the others 1 ms). \"Less the trap\" takes away what catching the port "
                "accesses costs varnhost, "
                "timed in the same run on as many trapped reads of a floating bus: on a target an access is one "
                "bus cycle, and the rest is the driver's and the simulated board's own time.\n\n")
        f.write(bar(x86_results) + "\n")
        f.write(TRAP_NOTE + "\n\n")
        f.write("## How exactly a wait is kept\n\n" + sleeps + "\n" + SLEEP_NOTE + "\n")
        if kept:
            f.write("\n" + kept)
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
