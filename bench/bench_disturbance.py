"""Disturbance of a CPU-bound Python program by recording.

Four threads each do about 2.5 us of pure-Python work per value (the loop length is
calibrated at start) and record the value. Timed three ways in each round, as the wall
time of the whole program until everything is written, so that the background threads'
share of the interpreter lock counts:
  T0  not recording;
  T1  recording through FramedWriter(raw) -> Persister -> Queue -> ObjectWriter, until
      close() has returned (everything written and flushed);
  T2  the obvious pure-Python recorder: the threads put the values on a
      queue.SimpleQueue that one background thread pickles into a file.
The goal ratio is our added time over the pure-Python recorder's, (T1 - T0) / (T2 - T0),
taken within each round (median and range over the rounds); every value must be on
the tape of every round. The same ratio of the process's CPU time is printed beside it:
it leaves out the waits for the interpreter lock and for the CPU, so it is steadier on a
shared machine, and T0's CPU time over its wall time shows how much of a core the
program got.

    .venv/bin/python bench/bench_disturbance.py [--values N] [--work-us US]
                                                [--iterations N] [--rounds R]
"""
import argparse
import os
import pickle
import queue
import sys
import tempfile
import threading
import time

import _tarnwick_stream_debug as ts
from benchutil import fmt, goal, interleaved, line, load_text, ratios, rounds_arg

THREADS = 4


def work(i, iterations):
    s = 0
    for k in range(iterations):
        s += (i ^ k) & 7
    return s


def calibrate(work_us):
    """The loop length whose value (work and tuple) takes about work_us of CPU time."""
    def per_value(iterations, n=20_000):
        t0 = time.process_time()
        for i in range(n):
            (0, i, work(i, iterations))
        return (time.process_time() - t0) / n * 1e6

    # The fastest of alternating runs: other load on the machine only slows a run down.
    base = step = float("inf")
    for _ in range(5):
        base = min(base, per_value(0))
        step = min(step, per_value(100))
    step = (step - base) / 100
    return max(0, round((work_us - base) / step))


class Clock:
    """Wall and process CPU time since it was made."""

    def __init__(self):
        self.wall = time.perf_counter()
        self.cpu = time.process_time()

    def read(self):
        return time.perf_counter() - self.wall, time.process_time() - self.cpu


def run_threads(body, per_thread):
    threads = [threading.Thread(target=body, args=(t, per_thread)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def not_recording(per_thread, iterations):
    def body(t, n):
        for i in range(n):
            (t, i, work(i, iterations))

    clock = Clock()
    run_threads(body, per_thread)
    return clock.read()


def object_writer_recorder(q):
    return ts.ObjectWriter(q)


def recording_chain(path, per_thread, iterations, make_recorder=object_writer_recorder):
    if os.path.exists(path):
        os.unlink(path)  # the writer appends
    fw = ts.FramedWriter(path, raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps))
    record = make_recorder(q)

    def body(t, n):
        for i in range(n):
            record((t, i, work(i, iterations)))

    clock = Clock()
    run_threads(body, per_thread)
    q.close()
    elapsed = clock.read()
    fw.close()
    return elapsed


def recording_pure_python(path, per_thread, iterations):
    sq = queue.SimpleQueue()
    stop = object()

    def writer():
        with open(path, "wb") as f:
            dump = pickle.Pickler(f).dump
            while True:
                v = sq.get()
                if v is stop:
                    return
                dump(v)

    def body(t, n):
        put = sq.put
        for i in range(n):
            put((t, i, work(i, iterations)))

    clock = Clock()
    bg = threading.Thread(target=writer)
    bg.start()
    run_threads(body, per_thread)
    sq.put(stop)
    bg.join()
    return clock.read()


def tape_complete(path, per_thread, iterations):
    """Every value of every thread is on the raw tape, and nothing else."""
    reader = ts.TapeReader(path, pickle.loads, 0, False)
    size = os.path.getsize(path)
    seen = set()
    count = 0
    while reader.file_offset() < size:
        t, i, w = next(reader)
        count += 1
        if w == work(i, iterations):
            seen.add((t, i))
    return count == THREADS * per_thread and len(seen) == count


def disturbance(total, iterations, rounds, make_recorder=object_writer_recorder,
                label="our chain (ObjectWriter)", official=True):
    """Runs the three ways in interleaved rounds and prints the figures and the goal
    line; returns whether every value was on the tape in every round."""
    per_thread = total // THREADS
    total = per_thread * THREADS
    complete = []
    with tempfile.TemporaryDirectory() as d:
        tape = os.path.join(d, "chain.tape")
        pick = os.path.join(d, "pure.pickle")
        sizes = {}

        def ours():
            elapsed = recording_chain(tape, per_thread, iterations, make_recorder)
            complete.append(tape_complete(tape, per_thread, iterations))
            sizes["tape"] = os.path.getsize(tape)
            return elapsed

        def pure():
            elapsed = recording_pure_python(pick, per_thread, iterations)
            sizes["pickle"] = os.path.getsize(pick)
            return elapsed

        print(f"{THREADS} threads, {total} values, {iterations} loop iterations of work per "
              f"value; {rounds} interleaved rounds, wall time, median [min .. max]; "
              f"{load_text()}")
        s = interleaved({
            "T0": lambda: not_recording(per_thread, iterations),
            "T1": ours,
            "T2": pure,
        }, rounds)
    t0, t1, t2 = ([wall for wall, _ in s[k]] for k in ("T0", "T1", "T2"))
    c0, c1, c2 = ([cpu for _, cpu in s[k]] for k in ("T0", "T1", "T2"))
    print(f"work per value (T0 / values): {fmt(t0, 2, 1e6 / total).strip()} us wall, "
          f"{fmt(c0, 2, 1e6 / total).strip()} us CPU; T0 CPU / wall "
          f"{fmt(ratios(c0, t0), 3).strip()}; {load_text()}")
    line("T0 not recording", t0, "s", 3)
    line(f"T1 {label}", t1, f"s   T1/T0 {fmt(ratios(t1, t0), 3).strip()}, "
         f"tape {sizes['tape']} bytes", 3)
    line("T2 SimpleQueue + pickle", t2, f"s   T2/T0 {fmt(ratios(t2, t0), 3).strip()}, "
         f"file {sizes['pickle']} bytes", 3)
    added1 = [a - b for a, b in zip(t1, t0)]
    added2 = [a - b for a, b in zip(t2, t0)]
    line("added wall time: ours", added1, "s", 3)
    line("added wall time: pure Python", added2, "s", 3)
    cpu1 = [a - b for a, b in zip(c1, c0)]
    cpu2 = [a - b for a, b in zip(c2, c0)]
    line("added CPU time: ours", cpu1, "s", 3)
    line("added CPU time: pure Python", cpu2, f"s   ratio {fmt(ratios(cpu1, cpu2), 3).strip()}",
         3)
    ok = all(complete)
    print(f"every value on the tape, every round: {ok}")
    goal("disturbance", ratios(added1, added2), 0.2,
         f"added wall time of {label} / of SimpleQueue + pickling thread", official)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--values", type=int, default=1_000_000)
    ap.add_argument("--work-us", type=float, default=2.5,
                    help="CPU time of pure-Python work per value to calibrate for")
    ap.add_argument("--iterations", type=int, default=None,
                    help="the work loop's length (instead of calibrating it)")
    ap.add_argument("--rounds", type=rounds_arg, default=5)
    args = ap.parse_args()
    iterations = args.iterations if args.iterations is not None else calibrate(args.work_us)
    if not disturbance(args.values, iterations, args.rounds):
        sys.exit("values are missing from the tape")


if __name__ == "__main__":
    main()
