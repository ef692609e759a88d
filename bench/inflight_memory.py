"""Peak memory of recording large values under an in-flight limit.

Two threads each record fresh 1 MiB bytes values through the whole chain
(FramedWriter -> Persister -> Queue -> ObjectWriter) into /dev/null, with the queue's
inflight_limit at 64 MiB. Prints the process's peak resident set size before and after
recording, the limit, and how far the growth went past the limit.

Usage: .venv/bin/python bench/inflight_memory.py [values per thread [limit MiB]]
       (default 1,000 values per thread, 64 MiB)
"""
import pickle
import resource
import sys
import threading
import time

import _tarnwick_stream_debug as ts

MIB = 1 << 20
PER_THREAD = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
LIMIT = (int(sys.argv[2]) if len(sys.argv) > 2 else 64) * MIB


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def main():
    fw = ts.FramedWriter("/dev/null", raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps), inflight_limit=LIMIT)
    record = ts.ObjectWriter(q)
    before = peak_rss()

    def produce(seed):
        for i in range(PER_THREAD):
            record(bytes([seed, i & 255]) * (MIB // 2))  # a fresh, fully written value

    started = time.monotonic()
    threads = [threading.Thread(target=produce, args=(s,)) for s in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    q.close()
    fw.close()
    elapsed = time.monotonic() - started
    after = peak_rss()
    growth = after - before
    print(f"values: 2 x {PER_THREAD} of 1 MiB in {elapsed:.1f} s")
    print(f"peak RSS: {after / MIB:.1f} MiB (before recording {before / MIB:.1f} MiB)")
    print(f"inflight_limit: {LIMIT / MIB:.1f} MiB; peak growth {growth / MIB:.1f} MiB, "
          f"{(growth - LIMIT) / MIB:+.1f} MiB beside the limit")


if __name__ == "__main__":
    main()
