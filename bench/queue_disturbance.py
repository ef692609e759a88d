"""How much recording slows a CPU-bound multi-threaded Python program, with the values
pushed straight into the queue rather than through an ObjectWriter.

The disturbance benchmark of bench_disturbance.py (same work, same three ways, same
interleaved rounds, the wall time until close() returns, every value read back from the
tape), with T1's values pushed by the queue's test probe behind one native write lock,
as the ObjectWriter pushes them: the difference between the two benchmarks is what the
ObjectWriter's own call costs.

Usage: .venv/bin/python bench/queue_disturbance.py [--values N] [--work-us US]
                                                  [--iterations N] [--rounds R]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(sys.prefix, "test-probe"))  # built by scripts/setup.sh
import _tarnwick_queue_probe as probe  # noqa: E402

from bench_disturbance import calibrate, disturbance  # noqa: E402
from benchutil import rounds_arg  # noqa: E402


def probe_recorder(q):
    push = probe.push_obj_locked  # one producer at a time, behind a native lock
    return lambda v: push(q, v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--values", type=int, default=1_000_000)
    ap.add_argument("--work-us", type=float, default=2.5)
    ap.add_argument("--iterations", type=int, default=None)
    ap.add_argument("--rounds", type=rounds_arg, default=5)
    args = ap.parse_args()
    iterations = args.iterations if args.iterations is not None else calibrate(args.work_us)
    if not disturbance(args.values, iterations, args.rounds, probe_recorder,
                       "queue + Persister (probe push)", official=False):
        sys.exit("values are missing from the tape")


if __name__ == "__main__":
    main()
