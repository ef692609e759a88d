"""Binder benchmark.

1. Per-object cost of binding an object and having its death reported, for each of the
   binder's strategies, beside weakref.finalize on the same kind of object.
2. Drop cost of an unbound instance of a patched class against an unpatched one (every
   deallocation of a patched type passes through the patched slot, bound or not).
3. Cost of a bind of a registered base while an instance of a natively patched subtype is
   bound, with few and with many other objects bound.
4. Cost of a new patch (a class created, registered, bound once, unregistered and
   dropped) after few and after many such classes.

Every case of sections 1 and 2 is measured once per round (the process's CPU time) and
the rounds interleave the cases, so that a slow spell of a shared machine hits them
alike; each line gives the median and the range (min..max) over the rounds, in ns per
object, and each ratio is taken within a round.

Run: .venv/bin/python bench/bench_binder.py [--objects N] [--rounds R] [--goal-only]
(sections 3 and 4 patch process-wide types and run last)"""
import argparse
import gc
import time
import weakref

import _tarnwick_stream_debug as ts
from benchutil import fmt, goal, interleaved, load_text, ratios, rounds_arg

N = 100_000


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
    """CPU ns per object of run(state), with state = setup() built outside the clock."""
    gc.collect()
    state = setup()
    gc.disable()
    try:
        t0 = time.process_time()
        run(state)
        elapsed = time.process_time() - t0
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
]

# Section 2 pairs, each measured as one contender: (patched, unpatched) classes.
DROP_PAIRS = [
    ("patched class", PatchedUnbound, "unpatched class", Unpatched),
    ("subclass of patched class", PatchedChild, "subclass of unpatched class", UnpatchedChild),
]
DROP_CHUNKS = 20


def paired_drops(patched, unpatched):
    """CPU ns per object of dropping N unbound instances of each class, in alternating
    chunks, so that both meet the same spells of a shared machine: (patched, unpatched)."""
    size = N // DROP_CHUNKS
    gc.collect()
    chunks = []
    for _ in range(DROP_CHUNKS):  # allocated in the order they are dropped
        chunks.append(([unpatched() for _ in range(size)], [patched() for _ in range(size)]))
    times = [0.0, 0.0]
    gc.disable()
    try:
        for c, pair in enumerate(chunks):
            for which in ((0, 1) if c % 2 == 0 else (1, 0)):
                objs = pair[which]
                t0 = time.process_time()
                objs.clear()
                times[which] += time.process_time() - t0
    finally:
        gc.enable()
    return times[1] / (size * DROP_CHUNKS) * 1e9, times[0] / (size * DROP_CHUNKS) * 1e9


def main(rounds):
    contenders = {name: (lambda setup=setup, run=run: timed(setup, run))
                  for name, setup, run, _base in STRATEGIES}
    contenders.update({name: (lambda setup=setup: timed(setup, drop)) for name, setup in DROPS})
    contenders.update({patched: (lambda p=pcls, u=ucls: paired_drops(p, u))
                       for patched, pcls, _plain, ucls in DROP_PAIRS})
    results = interleaved(contenders, rounds)
    for patched, _pcls, plain, _ucls in DROP_PAIRS:
        results[plain] = [u for _p, u in results[patched]]
        results[patched] = [p for p, _u in results[patched]]

    print(f"Binder benchmark: {N} objects, {rounds} interleaved rounds, CPU ns per object, "
          f"median [min .. max]; {load_text()}")
    print("\n1. Bind + death report, per object (the drop of the same unbound objects "
          "subtracted per round)")
    extra = {}
    for name, _setup, _run, base in STRATEGIES:
        extra[name] = [t - b for t, b in zip(results[name], results[base])]
    fin = extra["weakref.finalize"]
    print(f"{'strategy':32} {'total':>28} {'extra':>28}   vs finalize (per round)")
    for name, *_ in STRATEGIES:
        print(f"{name:32} {fmt(results[name])} {fmt(extra[name])}   "
              f"{fmt(ratios(extra[name], fin), 3).strip()}")
    goal("patched-slot binding", ratios(extra["bind support (patched slot)"], fin), 0.4,
         "bind + death report through the patched slot / weakref.finalize, extra over "
         "the drop")

    print(f"\n2. Drop of an unbound instance (create outside the clock; patched and "
          f"unpatched in {DROP_CHUNKS} alternating chunks per round)")
    for patched, _pcls, plain, _ucls in DROP_PAIRS:
        print(f"{plain:32} {fmt(results[plain])}")
        print(f"{patched:32} {fmt(results[patched])}   ratio "
              f"{fmt(ratios(results[patched], results[plain]), 3).strip()}")
    for patched, _pcls, plain, _ucls in DROP_PAIRS:
        goal(f"drop, {patched}", ratios(results[patched], results[plain]), 1.1,
             f"drop of an unbound instance: {patched} / {plain}")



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
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", type=int, default=N)
    ap.add_argument("--rounds", type=rounds_arg, default=11)
    ap.add_argument("--goal-only", action="store_true", help="sections 1 and 2 alone")
    args = ap.parse_args()
    N = args.objects
    main(args.rounds)
    if not args.goal_only:
        bind_scaling()
        patch_scaling()
