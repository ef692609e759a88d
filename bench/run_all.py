"""Every goal ratio of the recording chain, in one run: runs each goal's benchmark in a
child process of its own (each prints its figures side by side with the standard
library), then a table of the ratios with their median and range over the rounds, the
target and whether the median meets it, and the machine's load before and after.

    .venv/bin/python bench/run_all.py [--rounds R] [--values N] [--quiet]

--values sets the disturbance benchmark's number of values (1,000,000 by default);
--quiet shows the table alone. Nothing here fails on a missed target: the table says it.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from benchutil import GOALS_FILE_VAR, MIN_ROUNDS, load_text, rounds_arg

HERE = os.path.dirname(os.path.abspath(__file__))


def benchmarks(rounds, values):
    r = ["--rounds", str(rounds)]
    return [
        ["bench_record_call.py", "--goal-only"] + r,
        ["bench_disturbance.py", "--values", str(values)] + r,
        ["bench_persister.py"] + r,
        ["bench_reader.py"] + r,
        ["bench_binder.py", "--goal-only"] + r,
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=rounds_arg, default=7)
    ap.add_argument("--values", type=int, default=1_000_000)
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    start_load = load_text()
    started = time.monotonic()
    failed = []
    with tempfile.TemporaryDirectory() as d:
        goals_file = os.path.join(d, "goals.jsonl")
        env = dict(os.environ, **{GOALS_FILE_VAR: goals_file})
        for cmd in benchmarks(args.rounds, args.values):
            if not args.quiet:
                print(f"\n=== {' '.join(cmd)}", flush=True)
            res = subprocess.run([sys.executable, os.path.join(HERE, cmd[0])] + cmd[1:],
                                 cwd=HERE, env=env, text=True,
                                 stdout=subprocess.DEVNULL if args.quiet else None)
            if res.returncode != 0:
                failed.append(cmd[0])
        with open(goals_file) as f:
            goals = [json.loads(line) for line in f]

    print(f"\nGoals: median [min .. max] of the per-round ratios, at least {MIN_ROUNDS} "
          f"interleaved rounds each; {time.monotonic() - started:.0f} s")
    print(f"load before: {start_load}; after: {load_text()}")
    width = max(len(g["goal"]) for g in goals)
    for g in goals:
        print(f"{g['goal']:{width}}  {g['median']:7.3f} [{g['min']:7.3f} .. {g['max']:7.3f}]"
              f"  target <= {g['target']:<4g} {'met' if g['met'] else 'NOT met':8} "
              f"({g['rounds']} rounds, {g['load']})")
    if failed:
        print(f"benchmarks that failed (values missing or an error): {', '.join(failed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
