"""Recording under pressure: memory stays within the in-flight limit, waiting producers
wake the writer, producers share the write lock in turn, and a push_fail_callback that
records through the same writer cannot make deferred writes multiply."""
import pickle
import textwrap
import threading
import time

import _tarnwick_stream_debug as ts
from children import run_python
from readers import read_all
from tapes import chain
from threads import join_all, run_threads


MEMORY_BOUND = """
    import pickle, resource, sys, threading
    import _tarnwick_stream_debug as ts
    MIB = 1 << 20
    limit = 16 * MIB
    fw = ts.FramedWriter("/dev/null", raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps), inflight_limit=limit)
    record = ts.ObjectWriter(q)
    shared = b"s" * MIB
    def produce(seed, fresh):
        for i in range(150):
            record(bytes([seed, i & 255]) * (MIB // 2) if fresh else shared)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    threads = [threading.Thread(target=produce, args=(s, FRESH)) for s in range(2)]
    for t in threads: t.start()
    for t in threads: t.join()
    q.close()
    fw.close()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(after - before, limit)
"""


def test_large_values_from_two_threads_stay_within_the_inflight_limit():
    # The same object recorded again and again, and a fresh object per call: the
    # serialised copies waiting to be written count against the bound as well.
    for fresh in (False, True):
        out = run_python("FRESH = %r\n" % fresh + textwrap.dedent(MEMORY_BOUND))
        growth, limit = map(int, out.stdout.split())
        # The limit, one value and a fixed overhead (buffers, rings, allocator slack).
        assert growth < limit + (1 << 20) + (32 << 20), (fresh, growth >> 20)


def test_a_producer_waiting_for_inflight_bytes_wakes_the_writer(tmp_path):
    # The writer's own timeout is a minute: only the waiting producers can wake it.
    path = tmp_path / "tiny.tape"
    fw, _, q, record = chain(path, inflight_limit=1000, worker_wait_timeout_ms=60000)
    values = [bytes([i % 256]) * 300 for i in range(400)]

    # On a thread of its own: the test's thread does not hang if the producer does.
    run_threads(lambda _: [record(v) for v in values], 1, timeout=40)
    q.close()
    fw.close()
    with ts.TapeReader(str(path), pickle.loads, 0, False) as got:
        assert [next(got) for _ in values] == values


class SlowTarget:
    """A Python target that takes a little time per value and counts the values by
    their producer's tag."""

    def __init__(self):
        self.count = {}

    def write_object(self, tag):
        time.sleep(0.0002)
        self.count[tag] = self.count.get(tag, 0) + 1


def test_producers_take_the_write_lock_in_turn():
    target = SlowTarget()
    q = ts.Queue(target, queue_capacity=16)
    record = ts.ObjectWriter(q)
    stop = threading.Event()
    recorded = {t: 0 for t in range(4)}
    longest = {t: 0.0 for t in range(4)}

    def produce(tag):
        while not stop.is_set():
            started = time.monotonic()
            record(tag)
            longest[tag] = max(longest[tag], time.monotonic() - started)
            recorded[tag] += 1

    threads = [threading.Thread(target=produce, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    time.sleep(3)
    stop.set()
    join_all(threads, 30)
    q.close()
    counts = sorted(recorded.values())
    # In arrival order every producer is slowed alike: none is starved while the
    # others go on (unfair hand-over gave 25,743 / 1 / 1 / 6,331).
    assert counts[0] * 5 >= counts[-1], recorded
    assert sum(target.count.values()) == sum(counts)


def test_a_producer_that_keeps_writing_does_not_starve_a_waiting_one(tmp_path):
    # A running thread may take the free write lock ahead of a thread waiting for it;
    # the waiting one still gets its turns, so one that writes in a loop cannot keep
    # the lock to itself. Every value of both is on the tape, each in its order.
    path = tmp_path / "turns.tape"

    def slow_dumps(obj):
        time.sleep(0.0002)
        return pickle.dumps(obj)

    fw, _, q, record = chain(path, serializer=slow_dumps, queue_capacity=8)
    done = threading.Event()
    looped = [0]
    waited = [complex(i, 2) for i in range(200)]

    def keep_writing():
        while not done.is_set() and looped[0] < 100_000:
            record(complex(looped[0], 1))
            looped[0] += 1

    def write_some():
        for v in waited:
            record(v)
        done.set()

    threads = [threading.Thread(target=keep_writing), threading.Thread(target=write_some)]
    for t in threads:
        t.start()
    join_all(threads, 60)
    q.close()
    fw.close()
    got = read_all(path)
    assert [v for v in got if v.imag == 2] == waited
    assert [v.real for v in got if v.imag == 1] == list(range(looped[0]))
    # Turns, not a queue jumped for good: the looping thread wrote a bounded number of
    # values per value of the other.
    assert looped[0] <= 10 * len(waited), looped[0]


def test_a_stall_callback_recording_through_the_same_writer_stays_bounded(tmp_path):
    path = tmp_path / "stall.tape"
    fw = ts.FramedWriter(str(path), raw=True)
    calls = [0]

    def slow_dumps(obj):
        time.sleep(0.0005)
        return pickle.dumps(obj)

    def note_stall():
        calls[0] += 1
        if calls[0] > 200_000:
            return None  # runaway: give up, and the assertions below fail
        record(("stall", calls[0]))
        return 0.0002

    q = ts.Queue(ts.Persister(fw, slow_dumps), queue_capacity=8, push_fail_callback=note_stall)
    record = ts.ObjectWriter(q)
    values = [complex(i, 1) for i in range(150)]

    run_threads(lambda _: [record(v) for v in values], 1, timeout=60)
    q.drain()  # everything pushed so far is written
    q.close()
    fw.close()
    got = read_all(path)
    assert calls[0] <= 200_000
    assert [v for v in got if isinstance(v, complex)] == values
    stalls = [v for v in got if isinstance(v, tuple)]
    # A stall note is kept once per wait: never more notes than callback calls, and
    # no more than one per wait of a value or of a note before it.
    assert 0 < len(stalls) <= calls[0]
    assert len(stalls) <= 2 * len(values) + 2
