"""What recording costs the recording thread: calling an ObjectWriter whose queue drives a
Persister, against queue.SimpleQueue, side by side in one run.

1. Sustained (the goal): the 200,000 mixed values of the encoding benchmark, recorded in
   one loop while the writer thread runs (the ring fills and wakes it; serialising,
   handing back and releasing the values share the interpreter lock with the loop),
   timed until close() has returned, i.e. everything is written. Against: putting the
   same values on a queue.SimpleQueue and getting them all back out. Wall time; each
   round builds a fresh chain into a raw tape, outside the clock.
2. Burst: fewer values than half the ring holds, so the writer thread is not woken
   during the loop; the cost paid on the calling thread alone, against
   SimpleQueue.put of the same values. The queue is drained between rounds.

Rounds interleave the contenders; each figure is the median and the range over the
rounds, each ratio is taken within a round.

    .venv/bin/python bench/bench_record_call.py [--count N] [--burst N] [--rounds R]
"""
import argparse
import os
import pickle
import queue
import tempfile
import time

import _tarnwick_stream_debug as ts
from benchutil import goal, interleaved, line, load_text, mixed_values, ratios, rounds_arg


def burst_values(n):
    kinds = [
        lambda i: i,                       # small and large ints
        lambda i: i * 1000003,
        lambda i: f"name-{i}",             # fresh strings
        lambda i: (i, "k"),                # tuples
        lambda i: [i, i + 1],              # lists
        lambda i: {"i": i},                # dicts
        lambda i: b"payload",              # constant bytes
        lambda i: None,
    ]
    return [kinds[i % len(kinds)](i) for i in range(n)]


def time_loop(call, values):
    t0 = time.perf_counter()
    for v in values:
        call(v)
    return time.perf_counter() - t0


def simple_queue_put_get(values):
    """Seconds to put every value on a SimpleQueue and get them all back out."""
    sq = queue.SimpleQueue()
    put, get = sq.put, sq.get
    t0 = time.perf_counter()
    for v in values:
        put(v)
    for _ in range(len(values)):
        get()
    return time.perf_counter() - t0


def object_writer_recorder(q):
    return ts.ObjectWriter(q)


def sustained_recording(values, path, make_recorder=object_writer_recorder):
    """Seconds to record every value through make_recorder(queue) in one loop, and
    until the queue's close() has returned; a fresh chain into a new raw tape at path."""
    if os.path.exists(path):
        os.unlink(path)  # the writer appends
    fw = ts.FramedWriter(path, raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps))
    record = make_recorder(q)
    t0 = time.perf_counter()
    for v in values:
        record(v)
    looped = time.perf_counter() - t0
    q.close()
    closed = time.perf_counter() - t0
    fw.close()
    return looped, closed


def direct_tape_size(values, path):
    """Bytes of the same values written one by one by a Persister on this thread."""
    fw = ts.FramedWriter(path, raw=True)
    p = ts.Persister(fw, pickle.dumps)
    for v in values:
        p.write_object(v)
    p.flush()
    fw.close()
    return os.path.getsize(path)


def sustained(values, rounds, make_recorder=object_writer_recorder,
              label="ObjectWriter -> Persister", official=True):
    """Section 1 for any recorder: prints both figures and the goal line."""
    n = len(values)
    with tempfile.TemporaryDirectory() as d:
        tape = os.path.join(d, "sustained.tape")
        s = interleaved({
            "sq": lambda: simple_queue_put_get(values),
            "ours": lambda: sustained_recording(values, tape, make_recorder),
        }, rounds)
        complete = os.path.getsize(tape) == direct_tape_size(values, os.path.join(d, "ref"))
    looped = [loop for loop, _ in s["ours"]]
    closed = [close for _, close in s["ours"]]
    print(f"1. Sustained: {n} mixed values, {rounds} interleaved rounds, wall time, "
          f"median [min .. max]; {load_text()}")
    line("SimpleQueue put + get", s["sq"], "ns/value", scale=1e9 / n)
    line(f"{label}, the loop", looped, "ns/value", scale=1e9 / n)
    line(f"{label}, until close()", closed, "ns/value", scale=1e9 / n)
    print(f"every value on the tape (same size as a direct write): {complete}")
    goal("sustained recording", ratios(closed, s["sq"]), 1.0,
         f"{label} until close() / SimpleQueue put + get", official)
    return complete


def burst(n, rounds):
    values = burst_values(n)
    with tempfile.TemporaryDirectory() as d:
        fw = ts.FramedWriter(os.path.join(d, "bench.tape"), raw=True)
        p = ts.Persister(fw, pickle.dumps)
        q = ts.Queue(p, queue_capacity=4 * n, worker_wait_timeout_ms=1000)
        w = ts.ObjectWriter(q)

        def ours():
            elapsed = time_loop(w, values)
            q.drain()
            q.resume()
            return elapsed

        s = interleaved({
            "sq": lambda: time_loop(queue.SimpleQueue().put, values),
            "ours": ours,
        }, rounds)
        q.close()
        fw.close()
    print(f"\n2. Burst: {n} values that do not wake the writer thread, {rounds} interleaved "
          f"rounds, wall time, median [min .. max]; {load_text()}")
    line("queue.SimpleQueue.put", s["sq"], "ns/value", scale=1e9 / n)
    line("ObjectWriter -> Persister", s["ours"], "ns/value", scale=1e9 / n)
    print(f"ratio ObjectWriter/SimpleQueue.put: "
          f"{' '.join(f'{r:.2f}' for r in sorted(ratios(s['ours'], s['sq'])))}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200_000, help="values of the sustained run")
    ap.add_argument("--burst", type=int, default=20_000, help="values of a burst")
    ap.add_argument("--rounds", type=rounds_arg, default=7)
    ap.add_argument("--goal-only", action="store_true", help="the sustained section alone")
    args = ap.parse_args()
    complete = sustained(mixed_values(args.count), args.rounds)
    if not args.goal_only:
        burst(args.burst, max(args.rounds, 15))
    if not complete:
        raise SystemExit("values are missing from the tape")


if __name__ == "__main__":
    main()
