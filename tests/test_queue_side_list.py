"""Values recorded on a queue's own threads: a binder's delete callback run while the
return thread releases the last reference, and a serializer on the writer thread. They
reach the tape, in order, without deadlock."""
import pickle
import threading

from _tarnwick_stream_debug import Binder
from queue_support import wait_until
from readers import read_all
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
