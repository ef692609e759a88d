"""What the benchmarks share: the mixed values they record, interleaved rounds, median and
range of the samples, and the goal lines (a ratio, its target and whether it is met).

Every contender of a benchmark runs once per round and the rounds interleave the
contenders (in alternating order), so that a slow spell of the shared machine falls on
all of them alike; a ratio is taken within each round and reported as the median and the
range (min .. max) over the rounds.

When the environment variable TARNWICK_BENCH_GOALS names a file, every goal line is also
appended to it as one JSON object (bench/run_all.py collects them from there).
"""
import gc
import json
import os
import random
import statistics
import sys
import time

MIN_ROUNDS = 5
GOALS_FILE_VAR = "TARNWICK_BENCH_GOALS"


def rounds_arg(value):
    """A --rounds value, raised to the least number of rounds a median is taken over."""
    return max(MIN_ROUNDS, int(value))


def load_text():
    """The machine's load averages and core count, for the record of a measurement."""
    one, five, fifteen = os.getloadavg()
    return f"load {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def mixed_values(count=200_000, seed=42):
    """The recorded values: small and negative ints, interned and non-interned strings,
    bytes, and tuples, lists and dicts of those. Built once, outside every clock."""
    rng = random.Random(seed)
    names = [sys.intern(f"name_{i}") for i in range(500)]

    def small():
        return rng.randrange(0, 200)

    def negative():
        return -rng.randrange(1, 1_000_000)

    def interned():
        return names[rng.randrange(len(names))]

    def text():
        return f"text value {rng.randrange(1_000_000)}"  # a new, non-interned str

    def blob():
        return rng.randbytes(rng.randrange(0, 24))

    def scalar():
        return rng.choice((small, negative, interned, text, blob))()

    kinds = [
        small, small, negative, interned, interned, text, blob,
        lambda: (scalar(), scalar()),
        lambda: [scalar() for _ in range(rng.randrange(0, 5))],
        lambda: {interned(): scalar() for _ in range(rng.randrange(0, 4))},
    ]
    return [rng.choice(kinds)() for _ in range(count)]


def cpu_time(fn):
    """CPU seconds of fn() on this process (a shared machine's other work is not
    counted), after a full collection so that no collection is left over from before."""
    gc.collect()
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def interleaved(contenders, rounds):
    """Runs every contender once per round, forwards in even rounds and backwards in odd
    ones. A contender is a function returning its own measurement (so it can keep its
    set-up outside the clock). Returns {name: [one sample per round]}."""
    samples = {name: [] for name in contenders}
    items = list(contenders.items())
    for r in range(rounds):
        for name, fn in (items if r % 2 == 0 else items[::-1]):
            samples[name].append(fn())
    return samples


def ratios(numerators, denominators):
    """Per-round ratios of two sample lists of the same rounds."""
    return [a / b for a, b in zip(numerators, denominators)]


def summary(samples):
    return statistics.median(samples), min(samples), max(samples)


def fmt(samples, digits=1, scale=1.0):
    med, lo, hi = (v * scale for v in summary(samples))
    return f"{med:9.{digits}f}  [{lo:9.{digits}f} .. {hi:9.{digits}f}]"


def fmt_ratio(samples):
    med, lo, hi = summary(samples)
    return f"{med:.3f} [{lo:.3f} .. {hi:.3f}]"


def line(label, samples, unit="", digits=1, scale=1.0, width=40):
    """One contender: median [min .. max] of its samples."""
    print(f"{label:{width}} {fmt(samples, digits, scale)} {unit}".rstrip())


def goal(name, samples, target, detail="", official=True):
    """Prints the goal line for a ratio (lower is better): median and range over the
    rounds, the target, and whether the median meets it; appends it to the goals file
    when one is named. `detail` says what the ratio compares. A variant that is not the
    goal's own measurement (official false) is printed alike but not collected."""
    med, lo, hi = summary(samples)
    met = med <= target
    print(f"{'GOAL' if official else 'compare with goal'} {name}: {fmt_ratio(samples)}  "
          f"target <= {target:g}  {'met' if met else 'NOT met'}" +
          (f"  ({detail})" if detail else ""))
    path = os.environ.get(GOALS_FILE_VAR)
    if path and official:
        record = {"goal": name, "median": med, "min": lo, "max": hi, "rounds": len(samples),
                  "target": target, "met": met, "detail": detail, "load": load_text()}
        with open(path, "a") as f:
            f.write(json.dumps(record) + "\n")
    return met
