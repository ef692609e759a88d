"""Reading tapes back with TapeReader, beside marshal.loads and pickle.loads of the same
values, in one run.

The values are those of the writer benchmark: 200,000 small ints, negative ints,
interned and non-interned strings, bytes, and tuples, lists and dicts of those.
- Whole tape: the writer benchmark's tape, one list of all values written by a
  Persister in raw mode, read back with one call, against marshal.loads and
  pickle.loads of the whole list.
- Per value: the values written one by one, read back with one call each, against
  one marshal.loads / pickle.loads call per value.
The goal ratio is the per-value read against marshal.loads of the whole list: what a
reader pays per value for taking them one call at a time, beside the standard library's
cheapest way to load the same values.
Times are the process's CPU time (the machine may be shared), in interleaved rounds
(median [min .. max], ratios taken within each round); each run starts after a full
collection, with the collector enabled.

Run: .venv/bin/python bench/bench_reader.py [--count N] [--rounds R]
"""

import argparse
import marshal
import os
import pickle
import tempfile

import _tarnwick_stream_debug as ts
from benchutil import (cpu_time, fmt_ratio, goal, interleaved, line, load_text, mixed_values,
                       ratios, rounds_arg)


def write_tape(path, values, each):
    p = ts.Persister(ts.FramedWriter(path, raw=True), pickle.dumps)
    if each:
        for v in values:
            p.write_object(v)
    else:
        p.write_object(values)
    p.flush()
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--rounds", type=rounds_arg, default=7)
    args = ap.parse_args()
    n = args.count
    values = mixed_values(n)

    with tempfile.TemporaryDirectory() as d:
        whole_path = os.path.join(d, "whole.tape")
        each_path = os.path.join(d, "each.tape")
        whole_size = write_tape(whole_path, values, each=False)
        write_tape(each_path, values, each=True)

        m_all = marshal.dumps(values)
        p_all = pickle.dumps(values, protocol=5)
        m_each = [marshal.dumps(v) for v in values]
        p_each = [pickle.dumps(v, protocol=5) for v in values]

        assert ts.TapeReader(whole_path, pickle.loads, 0, False)() == values
        r = ts.TapeReader(each_path, pickle.loads, 0, False)
        assert [r() for _ in range(n)] == values

        def tape_whole():
            ts.TapeReader(whole_path, pickle.loads, 0, False)()

        def tape_each():
            r = ts.TapeReader(each_path, pickle.loads, 0, False)
            for _ in range(n):
                r()

        def marshal_each():
            loads = marshal.loads
            for b in m_each:
                loads(b)

        def pickle_each():
            loads = pickle.loads
            for b in p_each:
                loads(b)

        contenders = {
            "whole: TapeReader()": tape_whole,
            "whole: marshal.loads": lambda: marshal.loads(m_all),
            "whole: pickle.loads": lambda: pickle.loads(p_all),
            "per value: TapeReader()": tape_each,
            "per value: marshal.loads": marshal_each,
            "per value: pickle.loads": pickle_each,
        }
        print(f"{n} values; whole tape {whole_size} bytes, marshal {len(m_all)} bytes, "
              f"pickle {len(p_all)} bytes; {args.rounds} interleaved rounds, CPU time, "
              f"median [min .. max]; {load_text()}")
        s = interleaved({name: (lambda fn=fn: cpu_time(fn)) for name, fn in contenders.items()},
                        args.rounds)

    for name, samples in s.items():
        line(name, samples, "ns/value", scale=1e9 / n, width=28)
    for kind in ("whole", "per value"):
        tape = s[f"{kind}: TapeReader()"]
        print(f"{kind:9}  TapeReader/marshal.loads = "
              f"{fmt_ratio(ratios(tape, s[f'{kind}: marshal.loads']))},  "
              f"TapeReader/pickle.loads = {fmt_ratio(ratios(tape, s[f'{kind}: pickle.loads']))}")
    goal("decode one value per call", ratios(s["per value: TapeReader()"],
                                             s["whole: marshal.loads"]), 0.6,
         "TapeReader(), one call per value / marshal.loads of the whole list")


if __name__ == "__main__":
    main()
