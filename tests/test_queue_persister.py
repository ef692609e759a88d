"""The queue driving a real Persister over a real file: what reaches the tape through the
writer thread equals what the Persister writes when called directly."""
import os
import pickle
import sys
import threading

import pytest

import _tarnwick_queue_probe as probe
import _tarnwick_stream_debug as ts
from children import fork_child, run_python, wait_child
from frames import split_frames
from queue_support import STOPPED, info, wait_until
from readers import read_all
from tapes import persister
from threads import run_threads

pytestmark = pytest.mark.skipif(not hasattr(ts, "Persister"), reason="needs the Persister")


class Mortal:
    """Pickled through the serializer; mortal, so it travels with a reference."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Mortal) and other.n == self.n

    def __reduce__(self):
        return (Mortal, (self.n,))


def script_of(s):
    """The same items, as Persister calls and as queue pushes."""
    h = id(s)
    return [
        ("write_object", (1,), lambda q: probe.push_obj(q, 1)),
        ("write_object", ("text",), lambda q: probe.push_obj(q, "text")),
        ("write_object", ([1, (2, 3), {"k": 4}],), lambda q: probe.push_obj(q, [1, (2, 3), {"k": 4}])),
        ("write_object", (Mortal(5),), lambda q: probe.push_obj(q, Mortal(5))),
        ("start_list", (2,), lambda q: probe.push_header(q, "list", 2)),
        ("intern", (s,), lambda q: probe.push_intern(q, s, h)),
        ("write_handle_ref", (h,), lambda q: probe.push_ref(q, h)),
        ("write_object", (b"bytes",), lambda q: probe.push_obj(q, b"bytes")),
        ("start_dict", (1,), lambda q: probe.push_header(q, "dict", 1)),
        ("write_handle_ref", (h,), lambda q: probe.push_ref(q, h)),
        ("write_object", (None,), lambda q: probe.push_obj(q, None)),
        ("write_heartbeat", (), lambda q: probe.push_control(q, "heartbeat")),
        ("write_object", ({"beat": 1},), lambda q: probe.push_obj(q, {"beat": 1})),
        ("flush", (), lambda q: probe.push_control(q, "flush")),
        ("write_handle_ref", (77,), lambda q: probe.push_ref(q, 77)),
    ]


def reference_tape(tmp_path, steps, name="reference.bin"):
    p, writer = persister(tmp_path / name)
    for method, args, _ in steps:
        getattr(p, method)(*args)
    p.flush()
    writer.close()
    return (tmp_path / name).read_bytes()


def test_queue_writes_what_the_persister_writes(tmp_path):
    s = sys.intern("queue_persister_interned")
    steps = script_of(s)
    p, writer = persister(tmp_path / "queue.bin")
    errors = []
    q = ts.Queue(p, on_target_error=errors.append, worker_wait_timeout_ms=1)
    for _, _, push in steps:
        assert push(q)
    q.drain()
    assert errors == []
    assert q.inflight_bytes == 0
    q.close()
    writer.close()
    assert (tmp_path / "queue.bin").read_bytes() == reference_tape(tmp_path, steps)


def test_many_values_from_several_threads(tmp_path):
    import threading

    p, writer = persister(tmp_path / "threads.bin")
    q = ts.Queue(p, queue_capacity=64, inflight_limit=4096, worker_wait_timeout_ms=1)
    lock = threading.Lock()
    order = []

    def producer(n):
        for i in range(300):
            with lock:
                value = (n, i, "x" * (i % 7))
                assert probe.push_obj(q, value)
                order.append(value)

    run_threads(producer, 4)
    q.close()
    writer.close()
    steps = [("write_object", (v,), None) for v in order]
    assert (tmp_path / "threads.bin").read_bytes() == reference_tape(tmp_path, steps)
    assert q.inflight_bytes == 0


def test_failing_serializer_drops_only_its_value_and_leaves_no_partial_record(tmp_path):
    def serializer(obj):
        if isinstance(obj, Mortal) and obj.n == 13:
            raise ValueError("cannot serialise 13")
        return pickle.dumps(obj)

    p, writer = persister(tmp_path / "fail.bin", serializer=serializer)
    errors = []
    q = ts.Queue(p, on_target_error=errors.append, worker_wait_timeout_ms=1)
    before = [1, [2, Mortal(3)]]
    for v in before:
        probe.push_obj(q, v)
    bad = [4, Mortal(13)]
    after = Mortal(99)
    probe.push_obj(q, bad)
    probe.push_obj(q, after)
    q.drain()
    assert info(q)["state"] != STOPPED
    assert len(errors) == 1 and "ValueError: cannot serialise 13" in errors[0]
    assert q.dropped_values == 1
    assert q.inflight_bytes == 0
    q.close()
    writer.close()
    # The failed value's records are withdrawn; a DROPPED marker (0x7D) whose payload
    # names its type and error stands in its place, and the queue writes on.
    ref, ref_writer = persister(tmp_path / "reference.bin")
    for v in before:
        ref.write_object(v)
    ref_writer.write(b"\x7d")
    ref.write_object(("".join(["li", "st"]), "".join(["ValueError: ", "cannot serialise 13"])))
    ref.write_object(after)
    ref.flush()
    ref_writer.close()
    assert (tmp_path / "fail.bin").read_bytes() == (tmp_path / "reference.bin").read_bytes()


class Noted(Mortal):
    """A Mortal that notes the thread that serialises it and the one that releases it."""

    serialised_on = []
    released_on = []

    def __reduce__(self):
        Noted.serialised_on.append(threading.get_native_id())
        return (Mortal, (self.n,))

    def __del__(self):
        Noted.released_on.append(threading.get_native_id())


def test_written_values_are_released_by_the_writer_thread_itself(tmp_path):
    # The writer thread holds the interpreter lock for a run of values anyway: it
    # releases them in that run rather than hand them to the return thread, which
    # would take the lock once more to do it.
    path = tmp_path / "released.tape"
    p, fw = persister(path)
    q = ts.Queue(p, worker_wait_timeout_ms=1)
    for i in range(300):
        probe.push_obj(q, Noted(i))
    q.drain()
    assert q.inflight_bytes == 0
    q.close()
    fw.close()
    assert read_all(path) == [Mortal(i) for i in range(300)]
    assert len(Noted.serialised_on) == len(Noted.released_on) == 300
    assert len(set(Noted.serialised_on)) == 1
    assert set(Noted.released_on) == set(Noted.serialised_on)
    assert threading.get_native_id() not in Noted.serialised_on


def test_strings_without_utf8_form_are_recorded_through_the_queue(tmp_path):
    p, writer = persister(tmp_path / "surrogates.bin")
    errors = []
    q = ts.Queue(p, on_target_error=errors.append, worker_wait_timeout_ms=1)
    values = ["caf\udce9", ["\ud800", 1], "after"]
    for v in values:
        assert probe.push_obj(q, v)
    q.drain()
    q.close()
    writer.close()
    assert errors == []
    reader = ts.TapeReader(str(tmp_path / "surrogates.bin"), pickle.loads, 0, False)
    assert [reader.next() for _ in values] == values


def test_closed_writer_is_reported_as_a_target_failure(tmp_path):
    p, writer = persister(tmp_path / "closed.bin")
    writer.close()
    errors = []
    q = ts.Queue(p, on_target_error=errors.append, worker_wait_timeout_ms=1)
    probe.push_obj(q, [1, 2])
    assert wait_until(lambda: info(q)["state"] == STOPPED)
    assert errors == ["ValueError: I/O operation on closed FramedWriter"]
    q.close()
    assert (tmp_path / "closed.bin").read_bytes() == b""


def test_failed_flush_is_reported(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    p, writer = persister("/dev/full")
    errors = []
    q = ts.Queue(p, on_target_error=errors.append, worker_wait_timeout_ms=1)
    probe.push_obj(q, "x" * 100)
    assert wait_until(lambda: info(q)["state"] == STOPPED)
    assert len(errors) == 1 and errors[0].startswith("OSError: ")
    assert "No space left on device" in errors[0]
    q.close()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_with_drain_and_resume_into_one_framed_output(tmp_path):
    path = tmp_path / "framed.bin"
    p, writer = persister(path, raw=False)
    q = ts.Queue(p, worker_wait_timeout_ms=1)
    for i in range(3):
        probe.push_obj(q, ("before", i))
    q.drain()

    def in_child():
        q.resume()
        ok = all(probe.push_obj(q, ("child", i)) for i in range(3))
        q.close()
        writer.close()
        return ok

    pid = fork_child(in_child)
    q.resume()
    for i in range(3):
        probe.push_obj(q, ("parent", i))
    q.close()
    assert wait_child(pid) == 0
    writer.close()
    streams, _ = split_frames(path.read_bytes())
    assert set(streams) == {os.getpid(), pid}
    parent_steps = [("write_object", (("before", i),), None) for i in range(3)] + [
        ("write_object", (("parent", i),), None) for i in range(3)]
    assert bytes(streams[os.getpid()]) == reference_tape(tmp_path, parent_steps, "parent.bin")
    # The child's records are a stream of their own: a stream-start record, then what a
    # fresh Persister writes for them (strings numbered from zero).
    child = reference_tape(
        tmp_path, [("write_object", (("child", i),), None) for i in range(3)], "child.bin")
    assert bytes(streams[pid]) == b"\xad" + child


EXIT_SCRIPT = """
    import pickle, sys
    import _tarnwick_queue_probe as probe
    import _tarnwick_stream_debug as ts
    writer = ts.FramedWriter(sys.argv[1], raw=True)
    p = ts.Persister(writer, pickle.dumps)
    q = ts.Queue(p, queue_capacity=4096, worker_wait_timeout_ms=100)
    for i in range(2000):
        assert probe.push_obj(q, (i, str(i)))
"""


def test_interpreter_exit_writes_and_flushes_everything(tmp_path):
    path = tmp_path / "exit.bin"
    run_python(EXIT_SCRIPT, path, timeout=60)
    steps = [("write_object", ((i, str(i)),), None) for i in range(2000)]
    assert path.read_bytes() == reference_tape(tmp_path, steps)


def test_recorded_values_read_back_with_the_tape_reader(tmp_path):
    path = tmp_path / "readback.bin"
    p, writer = persister(path)
    q = ts.Queue(p, queue_capacity=128, inflight_limit=8192, worker_wait_timeout_ms=1)
    name = sys.intern("read_back_interned")
    pushed = []

    def producer(n):
        for i in range(200):
            value = {"thread": n, "i": i, "tags": [name, (i, b"x" * (i % 5))], "obj": Mortal(i)}
            assert probe.push_obj_locked(q, value)
            pushed.append(value)  # list.append is atomic; order per thread is kept

    run_threads(producer, 3)
    q.close()
    writer.close()
    got = read_all(path)
    assert len(got) == 600
    for n in range(3):
        assert [v for v in got if v["thread"] == n] == [v for v in pushed if v["thread"] == n]
    assert all(v["tags"][0] is got[0]["tags"][0] for v in got)  # one interned string


FORK_DURING_A_RUN = """
import os, pickle, sys, threading
import _tarnwick_stream_debug as ts

class Gate:
    pass

class Blocker:
    pass

class Probe:
    pass

gate_open = threading.Event()
blocking = threading.Event()
unblock = threading.Event()
inner = []

def serializer(obj):
    if isinstance(obj, Gate):
        gate_open.wait(30)
    elif isinstance(obj, Blocker):
        blocking.set()
        unblock.wait(30)
    elif isinstance(obj, Probe):
        # A callback of the Persister inside a write: refused while the write holds it.
        try:
            p.write_object("inner")
            inner.append("accepted")
        except RuntimeError:
            inner.append("refused")
    return pickle.dumps(type(obj).__name__)

fw = ts.FramedWriter(sys.argv[1])
p = ts.Persister(fw, serializer)
q = ts.Queue(p, worker_wait_timeout_ms=1)
w = ts.ObjectWriter(q)
# One run of values: the writer thread waits in the gate's serialisation while the
# rest is queued, writes the ten ints and stops inside the blocker's.
w(Gate())
w(*range(1000, 1010), Blocker())
gate_open.set()
assert blocking.wait(30)
child = os.fork()
if child == 0:
    # The writer thread stayed in the parent: of what it held, only the value it is
    # writing is still counted here (its reference is the parent thread's).
    counted = q.inflight_bytes
    q.resume()
    w(Probe())
    q.drain()
    q.close()
    print(counted, Blocker.__basicsize__, inner, flush=True)
    os._exit(0)
os.waitpid(child, 0)
unblock.set()
q.close()
fw.close()
"""


# ThreadSanitizer keeps the parent's threads registered in a child forked while the
# writer thread is inside a write, and stops the child when it starts threads of its own.
@pytest.mark.skipif("TSAN_OPTIONS" in os.environ,
                    reason="ThreadSanitizer cannot follow a child forked mid-write that starts threads")
def test_a_child_forked_during_a_run_of_values_keeps_nothing_of_the_run(tmp_path):
    proc = run_python(FORK_DURING_A_RUN, tmp_path / "run.tape", timeout=120)
    counted, blocker_size, inner = proc.stdout.split(" ", 2)
    assert int(counted) == int(blocker_size)
    # The child's writer claims the Persister for its own run.
    assert inner.strip() == "['refused']"


FORK_DURING_A_RUN_RELEASE = """
import os, pickle, signal, sys, threading
import _tarnwick_stream_debug as ts

class Gate:
    pass

finalising = threading.Event()
finish = threading.Event()

class Finalised:
    def __del__(self):
        finalising.set()
        finish.wait(30)

gate_open = threading.Event()

def serializer(obj):
    if isinstance(obj, Gate):
        gate_open.wait(30)
    return pickle.dumps(type(obj).__name__)

fw = ts.FramedWriter(sys.argv[1])
p = ts.Persister(fw, serializer)
q = ts.Queue(p, worker_wait_timeout_ms=1)
w = ts.ObjectWriter(q)
# One run of values: the gate, the object whose finaliser waits, and ten bytes values.
# When the run ends the writer thread releases its values in order and stops in the
# finaliser, with the ten values not released yet.
w(Gate())
w(Finalised(), *[bytes(1000 + i) for i in range(10)])
gate_open.set()
assert finalising.wait(30)
child = os.fork()
if child == 0:
    signal.alarm(20)  # a producer that waits for good ends the child
    # The ten values are this copy's to let go, with their bytes.
    counted = q.inflight_bytes
    q.inflight_limit = 4096
    q.resume()
    w(*[bytes(500) for i in range(20)])
    q.drain()
    print(counted, q.inflight_bytes, flush=True)
    q.close()
    os._exit(0)
_, status = os.waitpid(child, 0)
finish.set()
q.close()
fw.close()
assert os.waitstatus_to_exitcode(status) == 0, status
"""


# A finaliser run by the release of a run's values lets another thread fork meanwhile.
@pytest.mark.skipif("TSAN_OPTIONS" in os.environ,
                    reason="ThreadSanitizer cannot follow a child forked mid-write that starts threads")
def test_a_child_forked_while_a_run_of_values_is_released_lets_go_of_the_rest(tmp_path):
    proc = run_python(FORK_DURING_A_RUN_RELEASE, tmp_path / "release.tape", timeout=60)
    assert proc.stdout.split() == ["0", "0"]
