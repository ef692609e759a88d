"""How much recording slows a CPU-bound multi-threaded Python program.

Four threads each do a few microseconds of pure-Python work per value and record the
value. Timed three ways in one run:
  T0  not recording;
  T1  recording through the queue into a Persister writing a raw tape, until close()
      returns (the values are pushed with the queue's test probe behind one native
      write lock, as the ObjectWriter pushes them);
  T2  the obvious pure-Python recorder: the threads put the values on a
      queue.SimpleQueue that one background thread pickles into a file.
Prints T1/T0, T2/T0 and (T1 - T0) / (T2 - T0), and checks every value reached the tape.

The machine may be shared: each way is run ROUNDS times, interleaved, and the
fastest run of each is reported.

Usage: .venv/bin/python bench/queue_disturbance.py [values [rounds]]
       (default 1,000,000 values, 3 rounds)
"""
import os
import pickle
import queue
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(sys.prefix, "test-probe"))  # built by scripts/setup.sh
import _tarnwick_queue_probe as probe  # noqa: E402
import _tarnwick_stream_debug as ts

THREADS = 4
VALUES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def work(i):
    acc = 0
    for k in range(25):
        acc += k * i
    return acc


def run(record):
    per_thread = VALUES // THREADS

    def body(n):
        base = n * per_thread
        for i in range(base, base + per_thread):
            record((n, i, work(i) & 0xFFFF))

    threads = [threading.Thread(target=body, args=(n,)) for n in range(THREADS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return start


def baseline():
    start = run(lambda v: None)
    return time.perf_counter() - start


def ours(path):
    writer = ts.FramedWriter(path, raw=True)
    p = ts.Persister(writer, pickle.dumps)
    q = ts.Queue(p)
    push = probe.push_obj_locked  # one producer at a time, behind a native lock

    start = run(lambda v: push(q, v))
    q.close()
    elapsed = time.perf_counter() - start
    writer.close()
    return elapsed


def pure_python(path):
    sq = queue.SimpleQueue()
    stop = object()

    def drain():
        with open(path, "wb") as f:
            pickler = pickle.Pickler(f)
            while (v := sq.get()) is not stop:
                pickler.dump(v)

    t = threading.Thread(target=drain)
    t.start()
    start = run(sq.put)
    sq.put(stop)
    t.join()
    return time.perf_counter() - start


def count_tape_values(path):
    # Every value is a 3-tuple of ints: count tuple headers via the Persister's own
    # bytes for one value (all values of this shape encode to records of equal layout
    # per int width), so instead decode by writing a reference tape is too slow here:
    # compare the size with a synchronous Persister write of the same values.
    ref = path + ".ref"
    writer = ts.FramedWriter(ref, raw=True)
    p = ts.Persister(writer, pickle.dumps)
    per_thread = VALUES // THREADS
    for n in range(THREADS):
        base = n * per_thread
        for i in range(base, base + per_thread):
            p.write_object((n, i, work(i) & 0xFFFF))
    p.flush()
    writer.close()
    size = os.path.getsize(ref)
    os.unlink(ref)
    return size


def main():
    t0 = t1 = t2 = float("inf")
    with tempfile.TemporaryDirectory() as d:
        for r in range(ROUNDS):
            tape = os.path.join(d, f"tape{r}.bin")
            t0 = min(t0, baseline())
            t1 = min(t1, ours(tape))
            t2 = min(t2, pure_python(os.path.join(d, "pickles.bin")))
        complete = os.path.getsize(tape) == count_tape_values(tape)
    print(f"values: {VALUES:,} over {THREADS} threads, fastest of {ROUNDS} rounds")
    print(f"T0 not recording      {t0:8.3f} s")
    print(f"T1 queue + Persister  {t1:8.3f} s   T1/T0 = {t1 / t0:.3f}")
    print(f"T2 SimpleQueue+pickle {t2:8.3f} s   T2/T0 = {t2 / t0:.3f}")
    print(f"(T1-T0)/(T2-T0) = {(t1 - t0) / (t2 - t0):.3f}   (target: at most 0.333)")
    print(f"every value on the tape (same size as a direct write): {complete}")


if __name__ == "__main__":
    if not hasattr(ts, "Persister"):
        sys.exit("this benchmark needs the Persister in _tarnwick_stream_debug")
    main()
