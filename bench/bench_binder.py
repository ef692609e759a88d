"""Binder benchmark.

1. Per-object cost of binding an object and having its death reported, for each of the
   binder's strategies, beside weakref.finalize on the same kind of object.
2. Drop cost of an unbound instance of a patched class against an unpatched one (every
   deallocation of a patched type passes through the patched slot, bound or not).
3. Cost of a bind of a registered base while an instance of a natively patched subtype is
   bound, with few and with many other objects bound.
4. Cost of a new patch (a class created, registered, bound once, unregistered and
   dropped) after few and after many such classes.

Every case is measured once per round and the rounds interleave the cases, so that a
slow spell of a shared machine hits them alike; each line gives the median and the range
(min..max) over the rounds, in ns per object.

Run: .venv/bin/python bench/bench_binder.py [objects] [rounds]
(sections 3 and 4 patch process-wide types and run last)"""
import gc
import statistics
import sys
import time
import weakref

import _tarnwick_stream_debug as ts

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = max(5, int(sys.argv[2]) if len(sys.argv) > 2 else 7)


def noop(_):
    pass


class Plain:  # weak-referenceable, never registered
    pass


class Supported:  # registered: bound through the patched slot
    pass


class Unpatched:  # same shape as PatchedUnbound, never registered
    pass


class PatchedUnbound:  # registered and patched, its instances are never bound
    pass


class UnpatchedChild(Unpatched):
    pass


class PatchedChild(PatchedUnbound):  # reaches the patched slot through its base
    pass


ts.add_bind_support(Supported)
ts.add_bind_support(PatchedUnbound)
ts.Binder().bind(Supported())  # patches both slots once
ts.Binder().bind(PatchedUnbound())


def timed(setup, run):
    """ns per object of run(state), with state = setup() built outside the clock."""
    gc.collect()
    state = setup()
    gc.disable()
    try:
        t0 = time.perf_counter()
        run(state)
        elapsed = time.perf_counter() - t0
    finally:
        gc.enable()
    return elapsed / N * 1e9


def make(cls):
    return lambda: [cls() for _ in range(N)]


def make_tuples():
    return [(i,) for i in range(N)]


def bind_and_drop(objs):
    binder = ts.Binder(noop)
    bind = binder.bind
    for o in objs:
        bind(o)
    del o
    objs.clear()  # every reported death happens here
    del binder  # the fallback binder holds its objects until now


def finalize_and_drop(objs):
    for o in objs:
        weakref.finalize(o, noop, 0)
    del o
    objs.clear()


def drop(objs):
    objs.clear()


STRATEGIES = [
    # name, setup, run, baseline (drop of the same objects, unbound)
    ("bind support (patched slot)", make(Supported), bind_and_drop, "drop Supported"),
    ("weak reference + callback", make(Plain), bind_and_drop, "drop Plain"),
    ("fallback (kept, no report)", make_tuples, bind_and_drop, "drop tuple"),
    ("weakref.finalize", make(Plain), finalize_and_drop, "drop Plain"),
]

DROPS = [
    ("drop Supported", make(Supported)),
    ("drop Plain", make(Plain)),
    ("drop tuple", make_tuples),
    ("unpatched class", make(Unpatched)),
    ("patched class", make(PatchedUnbound)),
    ("subclass of unpatched class", make(UnpatchedChild)),
    ("subclass of patched class", make(PatchedChild)),
]


def summary(samples):
    return statistics.median(samples), min(samples), max(samples)


def fmt(samples, digits=1):
    med, lo, hi = summary(samples)
    return f"{med:8.{digits}f}  [{lo:7.{digits}f} .. {hi:7.{digits}f}]"


def main():
    results = {name: [] for name, *_ in STRATEGIES}
    results.update({name: [] for name, _ in DROPS})
    for _ in range(ROUNDS):
        for name, setup, run, _base in STRATEGIES:
            results[name].append(timed(setup, run))
        for name, setup in DROPS:
            results[name].append(timed(setup, drop))

    print(f"Binder benchmark: {N} objects, {ROUNDS} interleaved rounds, ns per object, "
          f"median [min .. max]")
    print("\n1. Bind + death report, per object (the drop of the same unbound objects "
          "subtracted per round)")
    extra = {}
    for name, _setup, _run, base in STRATEGIES:
        extra[name] = [t - b for t, b in zip(results[name], results[base])]
    fin = statistics.median(extra["weakref.finalize"])
    print(f"{'strategy':32} {'total':>28} {'extra':>28} {'vs finalize':>11}")
    for name, *_ in STRATEGIES:
        ratio = statistics.median(extra[name]) / fin
        print(f"{name:32} {fmt(results[name])} {fmt(extra[name])} {ratio:10.2f}x")

    print("\n2. Drop of an unbound instance (create outside the clock)")
    for patched, plain in [("patched class", "unpatched class"),
                           ("subclass of patched class", "subclass of unpatched class")]:
        ratios = [p / u for p, u in zip(results[patched], results[plain])]
        print(f"{plain:32} {fmt(results[plain])}")
        print(f"{patched:32} {fmt(results[patched])}   ratio {fmt(ratios, 3).strip()}")



def new_patch_cost(count):
    """Microseconds per class for `count` new classes, each patched by its first bind."""
    binder = ts.Binder()
    t0 = time.perf_counter()
    for _ in range(count):
        cls = type("Fresh", (), {})
        ts.add_bind_support(cls)
        binder.bind(cls())
        ts.remove_bind_support(cls)
    return (time.perf_counter() - t0) / count * 1e6


def patch_scaling():
    print("\n4. New patch: class created, registered, bound once, unregistered, dropped; "
          "us per class")
    batch = 1000
    done = 0
    for total in (0, 10_000, 30_000):
        while done < total:
            new_patch_cost(batch)
            done += batch
        samples = [new_patch_cost(batch) for _ in range(3)]
        done += 3 * batch
        print(f"{'after %6d patched classes' % total:32} {fmt(samples)}")


def bind_scaling():
    print("\n3. Bind of a registered base (BaseException) while an instance of a natively "
          "patched subtype (OSError) is bound; us per bind")

    class Held:
        pass

    ts.add_bind_support(Held)
    ts.add_bind_support(OSError)
    binder = ts.Binder()
    keep_error = OSError()
    binder.bind(keep_error)  # patches OSError itself
    ts.add_bind_support(BaseException)
    held = []
    binds = 500
    for bound in (1_000, 100_000):
        while len(held) < bound:
            obj = Held()
            binder.bind(obj)
            held.append(obj)
        samples = []
        for _ in range(3):
            objs = [BaseException() for _ in range(binds)]
            t0 = time.perf_counter()
            for o in objs:
                binder.bind(o)
            samples.append((time.perf_counter() - t0) / binds * 1e6)
            del objs, o
        print(f"{'with %7d objects bound' % bound:32} {fmt(samples, 2)}")


if __name__ == "__main__":
    main()
    bind_scaling()
    patch_scaling()
