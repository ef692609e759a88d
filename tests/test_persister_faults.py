"""Persister under failure: roll-back of a failed value, recursion limits, containers
mutated while written, identity keys, write errors and misuse."""
import errno
import gc
import os
import pickle
import sys
import threading
import time
import weakref

import pytest

import _tarnwick_stream_debug as ts
from children import run_python
from tapedecode import decode
from lowmem import run_low_memory
from tapes import fresh


class Token:
    """Mapped by the intern serializer to its payload."""

    def __init__(self, payload):
        self.payload = payload


class Boom:
    """The serializer raises for it."""


class Forever:
    """The serializer answers with another Forever, never with bytes."""


class Callback:
    """The serializer runs `action` and serializes the object as b'cb'."""

    def __init__(self, action):
        self.action = action


RAISE = object()


def serializer(obj):
    if type(obj) is str:  # only text without a UTF-8 form gets here: refuse it
        raise UnicodeEncodeError("utf-8", obj, 0, 1, "refused by the serializer")
    if isinstance(obj, Boom):
        raise ZeroDivisionError("boom")
    if isinstance(obj, Forever):
        return Forever()
    if isinstance(obj, Callback):
        obj.action()
        return b"cb"
    return pickle.dumps(obj)


def intern_serializer(obj):
    if isinstance(obj, Token):
        if obj.payload is RAISE:
            raise KeyError("intern payload")
        return obj.payload
    return None


def nested(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


ALPHA = sys.intern("alpha-string")
BETA = sys.intern("beta-string")


def released_view():
    m = memoryview(b"abc")
    m.release()
    return m


def self_list():
    v = [1]
    v.append(v)
    return v


def self_dict():
    d = {}
    d["me"] = d
    return d


def self_token():
    t = Token(None)
    t.payload = (t,)
    return t


def clearing_list():
    v = [1, 2]
    v.insert(1, Callback(v.clear))
    return v


def growing_list():
    v = [1]
    v.append(Callback(lambda: v.append(3)))
    v.append(2)
    return v


def growing_dict():
    d = {"a": 1}
    d["b"] = Callback(lambda: d.__setitem__("c", 3))
    d["z"] = 0
    return d


def shrinking_dict():
    d = {"a": 1}
    d["b"] = Callback(lambda: d.pop("a"))
    d["z"] = 0
    return d


# Each builds the failing piece placed after a new interned string and a new interned
# object inside the same top-level value.
FAILURES = {
    "serializer raises": (lambda: Boom(), ZeroDivisionError),
    "serializer raises in dict": (lambda: {"k": Boom()}, ZeroDivisionError),
    "serializer raises in payload": (lambda: Token([BETA, Boom()]), ZeroDivisionError),
    "intern serializer raises": (lambda: Token(RAISE), KeyError),
    "released memoryview": (released_view, ValueError),
    "lone surrogate refused by serializer": (lambda: fresh("\ud800"), UnicodeEncodeError),
    "interned lone surrogate refused by serializer": (lambda: sys.intern("\udcff"),
                                                      UnicodeEncodeError),
    "deep nesting": (lambda: nested(50000), RecursionError),
    "list contains itself": (self_list, RecursionError),
    "dict contains itself": (self_dict, RecursionError),
    "serializer never returns bytes": (lambda: Forever(), RecursionError),
    "payload leads back to object": (self_token, RecursionError),
    "list cleared by callback": (clearing_list, RuntimeError),
    "list grown by callback": (growing_list, RuntimeError),
    "dict grown by callback": (growing_dict, RuntimeError),
    "dict shrunk by callback": (shrinking_dict, RuntimeError),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failed_value_leaves_no_trace(make_tape, name):
    build, exc = FAILURES[name]
    t1, t2, t3 = Token(1), Token((ALPHA, 2)), Token([3])
    before = [ALPHA, t1, fresh("plain")]
    after = [BETA, t2, ALPHA, BETA, t3, t1, t2]

    clean = make_tape(serializer=serializer, intern_serializer=intern_serializer)
    clean.write(*before, *after)

    tape = make_tape(serializer=serializer, intern_serializer=intern_serializer)
    tape.write(*before)
    with pytest.raises(exc):
        tape.p.write_object([BETA, t2, Token([t3]), build(), 99])
    with pytest.raises(exc):
        tape.p.intern(build())
    tape.write(*after)

    assert tape.data() == clean.data()
    assert decode(tape.data()) == [ALPHA, 1, "plain", BETA, (ALPHA, 2), ALPHA, BETA, [3], 1,
                                   (ALPHA, 2)]


def test_reentrant_call_from_a_callback_is_refused(make_tape):
    tape = make_tape(serializer=serializer)
    errors = []

    def reenter():
        for call in (lambda: tape.p.write_object(1), tape.p.flush, tape.p.reset_state,
                     lambda: tape.p.start_list(1)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    tape.write([5, Callback(reenter)])
    assert len(errors) == 4 and all("already in use" in e for e in errors)
    assert decode(tape.data(), bytes) == [[5, b"cb"]]


def test_elements_replaced_or_dropped_by_callback_stay_alive(make_tape):
    tape = make_tape(serializer=serializer, intern_serializer=intern_serializer)
    v = [None, 1]

    def replace():
        v[0] = "gone"
        v[1] = 2

    v[0] = Callback(replace)
    victim = Token(7)
    r = weakref.ref(victim)
    outer = []
    # Clearing outer drops the inner list while it is being walked.
    outer.append([Callback(outer.clear), victim])
    del victim
    tape.write(v, outer)
    assert decode(tape.data(), bytes) == [[b"cb", 2], [[b"cb", 7]]]
    assert outer == [] and r() is not None  # the intern table holds it
    tape.p.reset_state()
    assert r() is None


def test_dict_value_replaced_by_callback(make_tape):
    tape = make_tape(serializer=serializer)
    d = {"a": None, "b": 1}
    d["a"] = Callback(lambda: d.__setitem__("b", [2]))
    tape.write(d)
    assert decode(tape.data(), bytes) == [{"a": b"cb", "b": [2]}]


def test_dict_value_dropped_while_its_key_goes_to_the_serializer(tmp_path):
    # A key without a UTF-8 form goes to the serializer, which may drop the entry's
    # value: the walk holds it, and writes the value the entry had. In a child: without
    # the hold the walk would read freed memory (here reused by other lists).
    path = tmp_path / "tape"
    run_python("""
        import pickle, sys
        import _tarnwick_stream_debug as ts
        d = {}
        key = "".join(["k", "\\udc80"])
        keep = []

        def serializer(obj):
            if obj is key:
                d[key] = None
                keep.extend([7, 7, 7] for _ in range(1000))
                return b"key"
            return pickle.dumps(obj)

        d[key] = [1, 2, 3]
        p = ts.Persister(ts.FramedWriter(sys.argv[1], raw=True), serializer)
        p.write_object(d)
        p.flush()
    """, path)
    assert decode(path.read_bytes(), bytes) == [{b"key": [1, 2, 3]}]


def test_operation_that_runs_out_of_memory_leaves_no_trace(tmp_path):
    path = str(tmp_path / "tape")
    out = run_low_memory(f"""
        import pickle, sys
        import _tarnwick_stream_debug as ts
        from tapedecode import decode
        w = ts.FramedWriter({path!r}, raw=True)
        p = ts.Persister(w, pickle.dumps)
        w.write(b"x" * (1 << 26))  # the buffer is exactly full: any append must grow it
        calls = [
            lambda: p.write_object([sys.intern("only-in-the-failed-value"), 1]),
            lambda: p.intern(2.5),
            lambda: p.write_handle_ref(5),
            lambda: p.start_list(2),
            lambda: p.write_heartbeat(),
            lambda: p.write_pickled(b"ab"),
            lambda: p.write_pickled(b"p" * 10000),  # past the staging area
        ]
        failed = 0
        with low_memory():
            for call in calls:
                try:
                    call()
                except MemoryError:
                    failed += 1
        print(failed)
        w.flush()
        p.write_object(2)
        p.write_object(sys.intern("only-in-the-failed-value"))
        p.write_object(2.5)
        p.flush()
        with open({path!r}, "rb") as f:
            f.seek(1 << 26)
            print(decode(f.read(), pickle.loads))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["7", "[2, 'only-in-the-failed-value', 2.5]"]


# ---- recursion limits ----

def test_nesting_up_to_the_limit_is_written(make_tape):
    tape = make_tape()
    depth = sys.getrecursionlimit() - 10
    tape.write(nested(depth))
    assert tape.data() == b"\x11" * (depth - 1) + b"\x01"


def test_raised_recursion_limit_does_not_raise_the_bound(make_tape, recursion_limit):
    # Readers read 1000 levels whatever their recursion limit: the writer writes no more.
    tape = make_tape()
    recursion_limit(1_000_000)
    tape.write(nested(1000))
    for depth in (1001, 1500, 500_000):
        with pytest.raises(RecursionError):
            tape.p.write_object(nested(depth))
    assert tape.data() == b"\x11" * 999 + b"\x01"


def test_lowered_recursion_limit_does_not_lower_the_bound(make_tape, recursion_limit):
    tape = make_tape()
    recursion_limit(200)
    tape.write(nested(300))
    assert tape.data() == b"\x11" * 299 + b"\x01"


# ---- tables ----

def test_string_table_never_wraps(make_tape):
    tape = make_tape()
    early = sys.intern("early-string")
    tape.write(early)
    tape.write([fresh(f"s{i}") for i in range(70000)])
    late = sys.intern("late-string")
    tape.write(late, early, late)
    data = tape.data()
    # late took index 70001: a four-byte STR_REF.
    assert data.endswith(b"\xb4late-string" + bytes.fromhex("0c ec 71 11 01 00"))
    values = decode(data)
    assert values[2:] == [late, early, late] and len(values[1]) == 70000


def test_intern_keeps_its_keyed_object_alive(make_tape):
    tape = make_tape(serializer=serializer)
    ref = Token(None)
    r = weakref.ref(ref)
    tape.p.intern(2.5, ref)
    del ref
    gc.collect()
    assert r() is not None
    tape.p.reset_state()
    assert r() is None


# ---- write errors ----

@pytest.mark.parametrize("method", ["flush", "flush_background", "shutdown"])
def test_write_error_on_full_device(method):
    w = ts.FramedWriter("/dev/full", raw=True)
    p = ts.Persister(w, pickle.dumps)
    p.write_object(b"x" * 100)
    with pytest.raises(OSError) as info:
        getattr(p, method)()
    assert info.value.errno == errno.ENOSPC
    assert info.value.filename == "/dev/full"
    assert "/dev/full" in str(info.value)


def test_write_error_on_fifo_without_reader(fifo_reader):
    p = ts.Persister(ts.FramedWriter(fifo_reader.path, raw=True), pickle.dumps)
    fifo_reader.close()
    p.write_object([1, 2])
    with pytest.raises(BrokenPipeError) as info:
        p.flush()
    assert info.value.errno == errno.EPIPE and info.value.filename == fifo_reader.path


# ---- misuse ----

def test_writer_reinitialised_by_a_callback_is_refused(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    w = ts.FramedWriter(str(first), raw=True)

    def reinit(obj):
        w.__init__(str(second), raw=True)
        return b"x"

    p = ts.Persister(w, reinit)
    with pytest.raises(RuntimeError, match="in use by an operation on this thread"):
        p.write_object([1, 2.5, 3])
    p.write_object(7)
    p.flush()
    assert first.read_bytes() == bytes.fromhex("76")
    assert not second.exists() and p.path == str(first)


def test_writer_flushed_by_a_callback_before_the_value_fails(tmp_path):
    path = tmp_path / "tape"
    w = ts.FramedWriter(str(path), raw=True)
    p = ts.Persister(w, serializer)
    p.write_object(b"before" * 10)  # still buffered when the next value begins
    # The flush is refused: it would send out the failed value's first bytes.
    with pytest.raises(RuntimeError, match="in use by an operation on this thread"):
        p.write_object([Callback(w.flush), b"y" * 5000, Boom()])
    p.write_object(2)
    p.flush()
    assert decode(path.read_bytes(), bytes) == [b"before" * 10, 2]


def writer_calls(w, other):
    """Every way a callback could reach the writer of the Persister it runs under."""
    return {
        "flush": w.flush, "drain": w.drain, "close": w.close, "resume": w.resume,
        "write": lambda: w.write(b"z"), "write_uint16": lambda: w.write_uint16(1),
        "write_uint32": lambda: w.write_uint32(1), "write_uint64": lambda: w.write_uint64(1),
        "write_int64": lambda: w.write_int64(-1), "write_float64": lambda: w.write_float64(1.0),
        "reinit": lambda: w.__init__(w.path, raw=True),
        "other persister write": lambda: other.write_object([1]),
        "other persister flush": other.flush,
    }


@pytest.mark.parametrize("call", [
    "flush", "drain", "close", "resume", "write", "write_uint16", "write_uint32",
    "write_uint64", "write_int64", "write_float64", "reinit", "other persister write",
    "other persister flush"])
def test_a_callback_cannot_touch_the_writer_of_a_running_operation(tmp_path, call):
    path = tmp_path / "tape"
    w = ts.FramedWriter(str(path), raw=True)
    other = ts.Persister(w, pickle.dumps)
    refusals = []

    def meddling(obj):
        # Whatever the callback does with the writer is refused, whether or not it then
        # lets the value fail: nothing of the value may reach the output early.
        try:
            writer_calls(w, other)[call]()
        except RuntimeError as e:
            refusals.append(str(e))
        if isinstance(obj, Boom):
            raise ValueError("serializer gave up")
        return pickle.dumps(obj)

    p = ts.Persister(w, meddling)
    with pytest.raises(ValueError, match="serializer gave up"):
        p.write_object([b"a" * 5000, 1.5, Boom()])
    p.write_object([b"b", 2.5])
    p.write_object(3)
    p.flush()
    assert len(refusals) == 3
    assert all("FramedWriter is in use by an operation on this thread" in r for r in refusals)
    assert decode(path.read_bytes(), pickle.loads) == [[b"b", 2.5], 3]
    assert w.fd >= 0


def test_writer_cannot_be_reinitialised_while_a_persister_is_attached(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    w = ts.FramedWriter(str(first), raw=True)
    p = ts.Persister(w, pickle.dumps)
    s = sys.intern("attached-writer-string")
    p.write_object(s)
    with pytest.raises(RuntimeError, match="re-initialised while a Persister"):
        w.__init__(str(second), raw=True)
    p.write_object(s)  # a reference: valid only in the stream that defined it
    p.flush()
    assert decode(first.read_bytes()) == [s, s]
    assert not second.exists()
    # Once no Persister is attached, the writer may open another output.
    del p
    gc.collect()
    w.__init__(str(second), raw=True)
    assert w.path == str(second)
    p2 = ts.Persister(w, pickle.dumps)
    p2.write_object(s)
    p2.flush()
    assert decode(second.read_bytes()) == [s]


PAYLOAD = b"y" * 300000  # far more than a pipe holds


def first_refusal(attempt, timeout=10):
    """Repeats attempt() until it raises RuntimeError; its message, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            attempt()
        except RuntimeError as e:
            return str(e)
        time.sleep(0.001)
    return None


def blocked_flush(p):
    """A thread flushing p into the FIFO nobody reads yet: it blocks there."""
    p.write_object(PAYLOAD)
    flusher = threading.Thread(target=p.flush)
    flusher.start()
    return flusher


def test_second_thread_is_refused_while_a_flush_blocks(fifo_reader):
    p = ts.Persister(ts.FramedWriter(fifo_reader.path, raw=True), pickle.dumps)
    flusher = blocked_flush(p)
    refused = first_refusal(lambda: p.write_object(1))
    values = decode(fifo_reader.read_until_done(flusher))
    assert refused is not None and "already in use" in refused
    assert values[0] == PAYLOAD and set(values[1:]) <= {1}


def test_writer_is_refused_to_other_threads_while_a_persister_uses_it(fifo_reader, tmp_path):
    w = ts.FramedWriter(fifo_reader.path, raw=True)
    p, other = ts.Persister(w, pickle.dumps), ts.Persister(w, pickle.dumps)
    flusher = blocked_flush(p)
    # An empty write appends nothing but touches the buffer being written out.
    refused = first_refusal(lambda: w.write(b""))
    assert refused is not None and "in use by another thread" in refused
    # Neither the writer's own methods nor a second Persister on it may run meanwhile.
    for call in (lambda: w.write(b"z"), lambda: w.write_uint16(1), w.flush, w.drain,
                 w.close, w.resume, lambda: w.__init__(str(tmp_path / "other")),
                 lambda: other.write_object(1), other.flush, lambda: other.start_list(1)):
        with pytest.raises(RuntimeError, match="in use by another thread"):
            call()
    fifo_reader.read_until_done(flusher)
    other.write_object(2)  # free again once the flush is over
    other.flush()
    assert decode(fifo_reader.read_available()) == [PAYLOAD, 2]
    assert not os.path.exists(tmp_path / "other")
