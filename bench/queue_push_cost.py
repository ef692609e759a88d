"""Recording-thread cost per value of the queue's push side, next to queue.SimpleQueue.

The sustained run of bench_record_call.py (the 200,000 mixed values recorded in one
loop while the writer thread serialises them with a Persister into a raw tape, timed
for the loop and until close() returns, beside SimpleQueue put + get of the same values
in interleaved rounds), with the values pushed by the queue's test probe behind a native
write lock, as a front end pushes them: the difference between the two benchmarks is
what the ObjectWriter's own call costs.

Usage: .venv/bin/python bench/queue_push_cost.py [--count N] [--rounds R]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(sys.prefix, "test-probe"))  # built by scripts/setup.sh
import _tarnwick_queue_probe as probe  # noqa: E402

from bench_record_call import sustained  # noqa: E402
from benchutil import mixed_values, rounds_arg  # noqa: E402


def probe_recorder(q):
    push = probe.push_obj_locked
    return lambda v: push(q, v)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--rounds", type=rounds_arg, default=7)
    args = ap.parse_args()
    if not sustained(mixed_values(args.count), args.rounds, probe_recorder,
                     "Queue push (probe)", official=False):
        sys.exit("values are missing from the tape")


if __name__ == "__main__":
    main()
