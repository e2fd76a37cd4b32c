#!/usr/bin/env python3
"""varnhost up with many devices on this machine: the 17 boards several times each, x86 and ARM
builds mixed, simulated, default cycles. Measures each device's pass start drift from its schedule,
the runtime's own CPU and memory beside its device processes', Modbus reads per second across all
units with 8 clients while every device runs, and how long a killed device takes to answer again.
Prints Markdown for docs/benchmarks.md. Not a test: nothing here passes or fails.

  tools/up_bench.py BUILD_DIR [--devices 64 [128 ...]] [--seconds 30]
"""
import argparse
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BOARDS = ["tavrel", "wexlor", "gurnish", "virdan", "ulvest", "kelvoth", "orbisk", "tulmar", "jostra",
          "rindavo", "lumbra", "marvost", "nolvar", "halvex", "stavik", "fenraux", "dastro"]
TICK = os.sysconf("SC_CLK_TCK")


def write_project(folder, count):
    lines = ["[runtime]", 'modbus = "127.0.0.1:1502"', ""]
    for i in range(count):
        board = BOARDS[i % len(BOARDS)]
        build = "x86" if (i // len(BOARDS)) % 2 == 0 else "arm"  # each board's round in the other build
        lines += ["[[device]]", f'name = "d{i + 1:03d}_{board}_{build}"', f'board = "{board}"',
                  f'build = "{build}"', f"unit = {i + 1}", ""]
    os.makedirs(os.path.join(folder, "devices"), exist_ok=True)
    with open(os.path.join(folder, "project.toml"), "w") as f:
        f.write("\n".join(lines))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.t = 0

    def ask(self, unit, pdu):
        self.t = (self.t + 1) & 0xFFFF
        self.s.sendall(struct.pack(">HHHB", self.t, 0, len(pdu) + 1, unit) + pdu)
        head = self._take(7)
        return self._take(struct.unpack(">H", head[4:6])[0] - 1)

    def _take(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def state(self, unit):
        a = self.ask(unit, struct.pack(">BHH", 4, 60000, 10))
        return struct.unpack(">10H", a[2:22]) if len(a) == 22 else None

    def reads(self, unit):
        a = self.ask(unit, struct.pack(">BHH", 4, 0, 2))
        return a[0] == 4


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
    return found


def run(build, dist, count, seconds):
    folder = tempfile.mkdtemp(prefix=f"up-bench-{count}-")
    write_project(folder, count)
    port = free_port()
    err = open(os.path.join(folder, "stderr"), "w+")
    up = subprocess.Popen([os.path.join(dist, "bin", "varnhost"), "up", folder, "--modbus", f"127.0.0.1:{port}",
                           "--http", "off"],
                          stdout=subprocess.PIPE, stderr=err, text=True)
    up.stdout.readline()
    client = Client(port)
    start = time.monotonic()
    while time.monotonic() - start < 180:
        states = [client.state(u) for u in range(1, count + 1)]
        if all(s and s[0] == 1 for s in states):
            break
        time.sleep(0.5)
    started = time.monotonic() - start
    time.sleep(5)  # past the first passes

    # Quiet: every device runs its passes, no client.
    kids = children(up.pid)
    own0, kids0, t0 = cpu_seconds(up.pid), {k: cpu_seconds(k) for k in kids}, time.monotonic()
    time.sleep(seconds)
    t1 = time.monotonic()
    own = (cpu_seconds(up.pid) - own0) / (t1 - t0)
    drivers = sum(cpu_seconds(k) - kids0[k] for k in kids) / (t1 - t0)
    own_rss = rss_kib(up.pid)
    kid_rss = [rss_kib(k) for k in kids]

    # Load: 8 readers over every unit.
    env = dict(os.environ, VARN_BENCH_UNITS=str(count))
    own0, t0 = cpu_seconds(up.pid), time.monotonic()
    bench = subprocess.run([os.path.join(build, "varnhost", "serve_bench"), str(port), "1", "8", "10"],
                           capture_output=True, text=True, env=env)
    own_load = (cpu_seconds(up.pid) - own0) / (time.monotonic() - t0)
    load = json.loads(bench.stdout) if bench.stdout.strip() else {"error": bench.stderr}

    # A device killed once: until its unit answers a read again (its back-off, its start and its
    # first pass). Boards without waits in their pass, a device of each build of each.
    restarts = []
    kids = children(up.pid)
    for board in ("halvex", "jostra", "lumbra"):
        for build in ("x86", "arm"):
            victim = next((p for p, c in kids.items() if f"_{board}_{build}.settings" in c), None)
            if victim is None:
                continue
            unit = int(re.search(r"/d(\d+)_", kids[victim]).group(1))
            os.kill(victim, signal.SIGKILL)
            t = time.monotonic()
            while client.reads(unit):  # until the end is seen
                time.sleep(0.001)
            while not client.reads(unit) and time.monotonic() - t < 60:
                time.sleep(0.005)
            restarts.append((f"{board} {build}", time.monotonic() - t))
            time.sleep(0.5)

    up.send_signal(signal.SIGTERM)
    up.wait(timeout=120)
    err.seek(0)
    text = err.read()
    drift = {}
    for m in re.finditer(r"varnhost up: (\S+): (\d+) passes, (\d+) longer than the cycle; a pass started after its "
                         r"schedule by ([0-9.]+) ms \(median\), ([0-9.]+) ms \(99th percentile\), ([0-9.]+) ms at most",
                         text):
        drift[m.group(1)] = (int(m.group(2)), int(m.group(3)), float(m.group(4)), float(m.group(5)),
                             float(m.group(6)))
    return {"devices": count, "started_s": started, "own_cpu": own, "drivers_cpu": drivers, "own_cpu_load": own_load,
            "own_rss_kib": own_rss, "device_rss_kib": sum(kid_rss) / max(1, len(kid_rss)), "load": load,
            "restarts": restarts, "drift": drift, "exit": up.returncode}


def markdown(r):
    out = [f"### {r['devices']} devices", ""]
    out.append(f"All running {r['started_s']:.1f} s after the start. CPU over the quiet interval: the runtime "
               f"{100 * r['own_cpu']:.2f} % of a core, its device processes {100 * r['drivers_cpu']:.1f} % together; "
               f"the runtime's memory {r['own_rss_kib'] / 1024:.1f} MiB ({r['own_rss_kib'] / r['devices']:.0f} KiB "
               f"per device), a device process {r['device_rss_kib'] / 1024:.1f} MiB on average.")
    load = r["load"]
    if "reads_per_second" in load:
        out.append(f"Modbus with 8 clients over all units: {load['reads_per_second']:.0f} reads/s, p50 "
                   f"{load['read_p50_ms']:.3f} ms, p99 {load['read_p99_ms']:.3f} ms, max {load['read_max_ms']:.1f} ms, "
                   f"{load['read_errors']} errors; the runtime's CPU meanwhile {100 * r['own_cpu_load']:.0f} % of a core.")
    if r["restarts"]:
        out.append("A device killed (SIGKILL) answering reads again after: " +
                   ", ".join(f"{b} {1000 * s:.0f} ms" for b, s in r["restarts"]) + ".")
    out += ["", "| device | passes | longer than the cycle | start drift p50 (ms) | p99 (ms) | max (ms) |",
            "| --- | ---: | ---: | ---: | ---: | ---: |"]
    for name in sorted(r["drift"]):
        p, late, p50, p99, mx = r["drift"][name]
        out.append(f"| {name} | {p} | {late} | {p50:.2f} | {p99:.2f} | {mx:.2f} |")
    return "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--dist", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist"))
    p.add_argument("--devices", type=int, nargs="+", default=[64])
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--json", help="also write the figures here")
    args = p.parse_args()
    results = []
    for n in args.devices:
        r = run(os.path.abspath(args.build), os.path.abspath(args.dist), n, args.seconds)
        results.append(r)
        sys.stdout.write(markdown(r) + "\n")
        sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
