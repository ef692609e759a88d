"""Persister.write_object against marshal.dumps (time) and pickle.dumps(protocol 5) (size).

Encodes one list of 200,000 mixed values (small ints, negative ints, interned and
non-interned strings, bytes, and tuples, lists and dicts of those) into a raw tape, side
by side with the standard library in one run. Times are the process's CPU time (the
machine may be shared), taken in interleaved rounds; each figure is the median and the
range over the rounds, each ratio is taken within a round.

    .venv/bin/python bench/bench_persister.py [--count N] [--rounds R]
"""
import argparse
import marshal
import os
import pickle
import tempfile
import time

import _tarnwick_stream_debug as ts
from benchutil import (cpu_time, goal, interleaved, line, load_text, mixed_values, ratios,
                       rounds_arg)

# The values bench_reader.py and others import from here.
build_values = mixed_values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--rounds", type=rounds_arg, default=11)
    args = ap.parse_args()
    values = mixed_values(args.count)
    n = len(values)

    with tempfile.TemporaryDirectory() as d:
        sizes = []

        def persist_list():
            # A fresh writer and Persister each run: empty tables and a buffer that
            # grows from its initial 64 KiB, as at the start of a recording.
            path = os.path.join(d, f"tape{len(sizes)}")
            p = ts.Persister(ts.FramedWriter(path, raw=True), pickle.dumps)
            t0 = time.process_time()
            p.write_object(values)
            t1 = time.process_time()
            p.flush()
            t2 = time.process_time()
            sizes.append(os.path.getsize(path))
            os.unlink(path)
            return t1 - t0, t2 - t0

        def persist_each():
            path = os.path.join(d, "each")
            p = ts.Persister(ts.FramedWriter(path, raw=True), pickle.dumps)
            write = p.write_object

            def run():
                for v in values:
                    write(v)

            elapsed = cpu_time(run)
            os.unlink(path)
            return elapsed

        print(f"Encoding {n} mixed values, {args.rounds} interleaved rounds, CPU time, "
              f"median [min .. max]; {load_text()}")
        s = interleaved({
            "marshal": lambda: cpu_time(lambda: marshal.dumps(values)),
            "persist": persist_list,
            "each": persist_each,
        }, args.rounds)

    marshal_t = s["marshal"]
    persist_t = [encode for encode, _ in s["persist"]]
    flushed_t = [flushed for _, flushed in s["persist"]]
    per = 1e9 / n
    tape_size = sizes[0]
    pickle_size = len(pickle.dumps(values, 5))
    marshal_size = len(marshal.dumps(values))
    line("marshal.dumps(list)", marshal_t, f"ns/value, {marshal_size} bytes", scale=per)
    line("Persister.write_object(list)", persist_t, f"ns/value, {tape_size} bytes", scale=per)
    line("  ... and flush to the file", flushed_t, "ns/value", scale=per)
    line("Persister.write_object(each)", s["each"], "ns/value (one Python call per value)",
         scale=per)
    print(f"{'pickle.dumps(list, 5)':40} {pickle_size} bytes")
    goal("encode time", ratios(persist_t, marshal_t), 0.6,
         "Persister.write_object(list) / marshal.dumps(list)")
    goal("encode size", [tape_size / pickle_size], 0.9,
         "tape bytes / pickle.dumps(list, 5) bytes")


if __name__ == "__main__":
    main()
