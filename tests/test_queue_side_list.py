"""Values recorded on a queue's own threads: a binder's delete callback run while the
return thread releases the last reference, and a serializer on the writer thread. They
reach the tape, in order, without deadlock."""
import json
import pickle
import threading

import pytest

from _tarnwick_stream_debug import Binder
from children import run_python
from queue_support import wait_until
from readers import SHORT_READ, drain, open_reader, read_all
from tapes import chain


class Plain:
    def __init__(self, n):
        self.n = n


def test_deaths_reported_on_the_return_thread_reach_the_tape(tmp_path):
    path = tmp_path / "deaths.tape"
    # The writer thread waits in the serializer of the first object until every object
    # is recorded and its local reference gone, so that the queue holds the last one.
    recorded = threading.Event()

    def serializer(obj):
        assert recorded.wait(60)
        return pickle.dumps(obj)

    fw, _, q, record = chain(path, serializer, worker_wait_timeout_ms=1)
    threads = []

    def on_delete(handle):
        threads.append(threading.get_ident())
        record(("del", handle))

    binder = Binder(on_delete)
    handles = []
    for i in range(1000):
        obj = Plain(i)
        handles.append(binder.bind(obj).handle)
        record(i, obj)  # the queue holds the last reference
        del obj
    recorded.set()
    assert wait_until(lambda: len(threads) == 1000, timeout=60)
    assert threading.get_ident() not in threads  # they died on the queue's thread
    q.drain()
    q.close()
    fw.close()
    got = read_all(path)
    deaths = [v for v in got if isinstance(v, tuple)]
    assert deaths == [("del", h) for h in handles]
    # Each death comes after the value that was the object's last reference.
    position = {v: k for k, v in enumerate(got) if isinstance(v, (int, tuple))}
    for i, h in enumerate(handles):
        assert position[i] < position[("del", h)]
    assert q.dropped_values == 0


def test_a_serializer_that_records_on_the_writer_thread(tmp_path):
    path = tmp_path / "serializer.tape"

    def dumps(obj):
        record(("pickled", obj.n))
        return pickle.dumps(obj.n)

    fw, _, q, record = chain(path, dumps)
    for i in range(100):
        record(Plain(i))
    q.drain()
    q.close()
    fw.close()
    got = read_all(path)
    assert [v for v in got if not isinstance(v, tuple)] == list(range(100))
    assert [v for v in got if isinstance(v, tuple)] == [("pickled", i) for i in range(100)]


# Two queues whose values, when their writer threads release them, act on the other
# queue's writer: `action` is what a finaliser does there, `kind` the queues' targets,
# `capacity` their rings' slots.
CROSS_ACTIONS = """
import json, pickle, sys, threading
import _tarnwick_stream_debug as ts

kind, action, capacity, path_a, path_b = sys.argv[1:6]

class Reported:
    # Pickled as its number; its finaliser acts on the other queue's writer.
    def __init__(self, other, n):
        self.other, self.n = other, n
    def __reduce__(self):
        return (int, (self.n,))
    def __del__(self):
        ACTIONS[action](self.other, self.n)

ACTIONS = {
    # On a tape a death is told apart from the values as a tuple; a Python target
    # sees a tuple's items one by one, so it gets the bare number.
    "record": lambda w, n: w(("died", n) if kind == "persister" else n),
    "flush": lambda w, n: w.flush(),
    "heartbeat": lambda w, n: w.heartbeat({"died": n}),
    "intern": lambda w, n: w._intern("died %d" % n),
}

class Numbers:
    # Keeps the numbers only, so that the values die once the queue releases them.
    def __init__(self):
        self.values, self.others = [], []
    def write_object(self, obj):
        if isinstance(obj, Reported):
            self.values.append(obj.n)
        else:
            self.others.append(obj)
    def write_handle_ref(self, handle): pass
    def intern(self, obj, handle): pass
    def start_collection(self, type_, length): pass
    def flush(self): pass
    def write_heartbeat(self): pass
    def flush_background(self): pass

def chain(path):
    if kind == "persister":
        fw = ts.FramedWriter(path, raw=True)
        target = ts.Persister(fw, pickle.dumps)
    else:
        fw, target = None, Numbers()
    q = ts.Queue(target, queue_capacity=int(capacity), worker_wait_timeout_ms=1)
    return fw, target, q, ts.ObjectWriter(q)

fa, ta, qa, wa = chain(path_a)
fb, tb, qb, wb = chain(path_b)

def produce(w, other):
    for i in range(2000):
        w(Reported(other, i))

threads = [threading.Thread(target=produce, args=(wa, wb)),
           threading.Thread(target=produce, args=(wb, wa))]
for t in threads:
    t.start()
for t in threads:
    t.join()
qa.close()
qb.close()
for fw in (fa, fb):
    if fw is not None:
        fw.close()
out = {"dropped_b": qb.dropped_values}
if kind == "python":
    out.update(values_a=ta.values, values_b=tb.values, others_b=tb.others)
print(json.dumps(out))
"""


def read_to_end(path):
    """The values of a tape whose end may hold intern definitions no value follows."""
    with open_reader("tape", path, deserialize=pickle.loads, on_dropped=lambda p: ("dropped", p),
                     on_heartbeat=lambda p: ("heartbeat", p)) as reader:
        values, end = drain(reader)
        assert str(end) == SHORT_READ
        assert reader.bytes_read == path.stat().st_size
    return values


@pytest.mark.parametrize("kind, action", [
    ("persister", "record"),
    ("persister", "flush"),
    ("persister", "heartbeat"),
    ("persister", "intern"),
    ("python", "record"),
    ("python", "flush"),
    ("python", "heartbeat"),
    ("python", "intern"),
])
def test_writer_threads_acting_on_each_others_queues(tmp_path, kind, action):
    # Each writer thread releases the values it wrote, so their finalisers act on the
    # other queue from there (record, flush, send heartbeats, intern), while the
    # producers wait for room holding the write locks: a writer thread that waited
    # for the other queue's write lock or ring room as a producer does would wait for
    # the other writer thread, which waits for it.
    a, b = tmp_path / "a.tape", tmp_path / "b.tape"
    # Eight slots keep the rings full; a call from a writer thread that needs more
    # than one entry fits only in a larger ring.
    capacity = 8 if (kind, action) == ("persister", "record") else 32
    proc = run_python(CROSS_ACTIONS, kind, action, capacity, a, b, timeout=120)
    got = json.loads(proc.stdout)
    deaths = None
    if kind == "persister":
        tape_a, tape_b = read_to_end(a), read_to_end(b)
        values_a = [v for v in tape_a if isinstance(v, int)]
        values_b = [v for v in tape_b if isinstance(v, int)]
        if action == "heartbeat":
            deaths = [v[1]["died"] for v in tape_b if isinstance(v, tuple)]
        elif action == "record":
            deaths = [v[1] for v in tape_b if isinstance(v, tuple)]
            # A Persister target keeps them all in its side list, none dropped (the
            # last ones die on the closing thread, so not all in order).
            assert got["dropped_b"] == 0
            assert sorted(deaths) == list(range(2000))
            deaths = None
    else:
        values_a, values_b = got["values_a"], got["values_b"]
        if action == "record":
            deaths = got["others_b"]
    assert values_a == list(range(2000))
    assert values_b == list(range(2000))
    if deaths is not None:
        # Deaths of the first queue's values reach the second in order, or are
        # counted as dropped when they could not be written without waiting.
        assert deaths == sorted(set(deaths))
        assert set(deaths) <= set(range(2000))
        assert len(deaths) + got["dropped_b"] == 2000
