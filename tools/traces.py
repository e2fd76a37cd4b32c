#!/usr/bin/env python3
"""Every deliverable's answers and bus traces, saved once and compared after a change.

    tools/traces.py save DIR [--random N]     # run the scripts, keep scripts and answers in DIR
    tools/traces.py compare DIR               # run DIR's scripts again, name every answer that changed

The scripts are the tests' own (fuzz/corpus/varnhost_script_fuzzer/), each run on all three files of
its board, and N random and hostile scripts a board made as tools/probe.py makes them (seeded, so the
same every time). Each answer is varnhost's exit status, standard output (the calls, the value array,
the archive and every port access and wait) and standard error, on the virtual clock. A refactoring
that must leave the drivers as they were leaves every answer byte for byte the same.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402  (the probe's script maker and the board list of the build)


def run(script):
    p = subprocess.run([os.path.join("dist", "bin", "varnhost"), "script", "-"], input=json.dumps(script).encode(),
                       capture_output=True, cwd=ROOT, timeout=900)
    return {"status": p.returncode, "stdout": p.stdout.decode("utf-8", "replace"),
            "stderr": p.stderr.decode("utf-8", "replace")}


def make_scripts(per_board):
    boards = probe.board_list()
    owner = {f: b for b, files in boards.items() for f in files}
    scripts = []
    for path in sorted(glob.glob(os.path.join(ROOT, "fuzz", "corpus", "varnhost_script_fuzzer", "*"))):
        with open(path, encoding="utf-8") as f:
            try:
                script = json.load(f)
            except ValueError:
                continue
        name = os.path.basename(str(script.get("driver", "")))
        if name not in owner:
            continue
        for file in boards[owner[name]]:
            scripts.append((f"corpus-{os.path.basename(path)[:12]}-{file}", dict(script, driver=f"dist/{file}")))
    for board in sorted(boards):
        files = boards[board]
        runtime = next(f for f in files if f.endswith(".drv") and "ARMV4" not in f)
        info = probe.describe(os.path.join(probe.DIST, runtime))
        for i in range(per_board):
            script = probe.make_script(random.Random(f"traces/{board}/{i}"), board, info)
            for file in files:
                scripts.append((f"random-{board}-{i}-{file}", dict(script, driver=f"dist/{file}")))
    return scripts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["save", "compare"])
    parser.add_argument("dir")
    parser.add_argument("--random", type=int, default=12, help="random scripts a board (save)")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    if args.mode == "save":
        scripts = make_scripts(args.random)
        os.makedirs(args.dir, exist_ok=True)
        with open(os.path.join(args.dir, "scripts.json"), "w", encoding="utf-8") as f:
            json.dump(scripts, f, ensure_ascii=False)
    else:
        with open(os.path.join(args.dir, "scripts.json"), encoding="utf-8") as f:
            scripts = json.load(f)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        answers = list(pool.map(lambda s: run(s[1]), scripts))
    if args.mode == "save":
        with open(os.path.join(args.dir, "answers.json"), "w", encoding="utf-8") as f:
            json.dump(answers, f, ensure_ascii=False)
        print(f"saved {len(scripts)} answers in {args.dir}")
        return
    with open(os.path.join(args.dir, "answers.json"), encoding="utf-8") as f:
        saved = json.load(f)
    changed = [name for (name, _), a, b in zip(scripts, saved, answers) if a != b]
    for name in changed[:40]:
        print(f"changed: {name}")
    print(f"{len(scripts) - len(changed)} of {len(scripts)} answers the same")
    sys.exit(1 if changed else 0)


if __name__ == "__main__":
    main()
