"""What the queue does when values or the output fail: a value the Persister cannot
write is dropped alone, marked on the tape and counted; a failure of the output stops
the queue and is never silent."""
import os
import pickle
import sys
import threading

import pytest

import _tarnwick_stream_debug as ts
from queue_support import wait_until
from readers import read_all
from tapes import chain


class BadReduce:
    def __reduce__(self):
        raise ValueError("refuses to be pickled")


class GrowsItsDict:
    """Pickling it adds a key to the dict it sits in, as another thread might."""

    def __init__(self, home):
        self.home = home

    def __reduce__(self):
        self.home["grown"] = 1
        return (int, (0,))


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def read_with_markers(path):
    return read_all(path, lambda p: ("DROPPED", p))


def unwritable_values():
    home = {}
    home["x"] = GrowsItsDict(home)
    home["y"] = 2
    return [
        ("_thread.lock", threading.Lock(), "TypeError"),
        ("list", nested(100_000), "RecursionError"),
        ("BadReduce", BadReduce(), "ValueError: refuses to be pickled"),
        ("dict", home, "RuntimeError: dictionary changed size"),
    ]


@pytest.mark.parametrize("with_callback", [False, True])
def test_a_value_that_cannot_be_written_is_dropped_alone(tmp_path, capfd, with_callback):
    path = tmp_path / "drops.tape"
    fw = ts.FramedWriter(str(path), raw=True)
    told = []
    q = ts.Queue(ts.Persister(fw, pickle.dumps),
                 on_target_error=told.append if with_callback else None)
    record = ts.ObjectWriter(q)
    cases = unwritable_values()
    expected = []
    for i, (_, value, _) in enumerate(cases):
        record(i, value)
        expected.append(i)
    record("after", [1, 2])
    q.drain()
    assert q.dropped_values == len(cases)
    assert q.last_target_error is None  # the queue went on
    q.resume()
    record("resumed")
    q.close()
    fw.close()
    got = read_with_markers(path)
    assert got[-2:] == ["after", [1, 2]] or got[-3:] == ["after", [1, 2], "resumed"]
    assert got[-1] == "resumed"
    for i, (type_name, _, error) in enumerate(cases):
        assert got[2 * i] == i
        marker, payload = got[2 * i + 1]
        assert marker == "DROPPED"
        assert payload[0] == type_name and payload[1].startswith(error), payload
    err = capfd.readouterr().err
    # The loss is told once, through the callback when there is one.
    lines = [line for line in err.splitlines() if line.startswith("vostrel:")]
    if with_callback:
        assert lines == [] and len(told) == 1
        message = told[0]
    else:
        assert len(lines) == 1 and told == []
        message = lines[0]
    assert "_thread.lock" in message and "dropped_values" in message


class Token:
    """An object the intern serializer maps to a payload."""

    def __init__(self, payload):
        self.payload = payload


def token_payload(obj):
    return obj.payload if isinstance(obj, Token) else None


def test_a_value_that_fails_among_values_written_together_is_dropped_alone(tmp_path):
    """Values recorded together are written back to back; one that fails part-way is
    withdrawn alone: after its records outgrew the staging area, after it added a
    string or an interned object to the tables, and right after a value that added a
    string or an interned object of its own, which stays defined. The values around it
    stay whole, and later values define the withdrawn string and object again and
    refer to the kept ones (each string's characters are on the tape once)."""
    pid = os.getpid()
    fresh = sys.intern(f"only-in-a-dropped-value-{pid}")
    kept = sys.intern(f"kept-before-a-dropped-value-{pid}")
    fresh_after_kept = sys.intern(f"dropped-after-a-kept-string-{pid}")
    token = Token(["payload", 7])
    kept_token = Token([f"kept-token-{pid}", 8])
    token_after_kept = Token([f"dropped-token-{pid}", 9])
    # (the value before the failing one, how it reads back, the failing value's type,
    # the failing value)
    failing = [
        ("before", "before", "list", [b"y" * 5000, BadReduce()]),
        ("before", "before", "tuple", (fresh, BadReduce())),
        ("before", "before", "dict", {"k": token, "bad": BadReduce()}),
        ((kept, 1), (kept, 1), "tuple", (fresh_after_kept, BadReduce())),
        ([kept_token], [[f"kept-token-{pid}", 8]], "dict",
         {"k": token_after_kept, "bad": BadReduce()}),
    ]
    values, expected = [], []
    for i, (lead, lead_read, type_name, bad) in enumerate(failing):
        values += [i, lead, bad]
        expected += [i, lead_read, ("DROPPED", type_name)]
    after = [fresh, (fresh, 3), token, {"k": token}, [fresh, token],
             kept, fresh_after_kept, kept_token, token_after_kept]
    values += after
    expected += [fresh, (fresh, 3), ["payload", 7], {"k": ["payload", 7]},
                 [fresh, ["payload", 7]],
                 kept, fresh_after_kept,
                 [f"kept-token-{pid}", 8], [f"dropped-token-{pid}", 9]]
    path = tmp_path / "together.tape"
    fw = ts.FramedWriter(str(path), raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps, intern_serializer=token_payload),
                 worker_wait_timeout_ms=1000)
    record = ts.ObjectWriter(q)
    for v in values:
        record(v)
    q.close()
    fw.close()
    assert q.dropped_values == len(failing)
    got = [v if not (isinstance(v, tuple) and v[:1] == ("DROPPED",)) else ("DROPPED", v[1][0])
           for v in read_with_markers(path)]
    assert got == expected
    tape = path.read_bytes()
    defined = [fresh, kept, fresh_after_kept, f"kept-token-{pid}", f"dropped-token-{pid}"]
    assert [tape.count(s.encode()) for s in defined] == [1] * len(defined)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("with_callback", [False, True])
def test_a_failed_output_stops_the_queue_and_says_so(capfd, with_callback):
    told = []
    fw = ts.FramedWriter("/dev/full", raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps),
                 on_target_error=told.append if with_callback else None)
    record = ts.ObjectWriter(q)
    record("lost", 1)
    q.close()
    assert q.last_target_error is not None
    assert "No space left on device" in q.last_target_error
    lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("vostrel:")]
    if with_callback:
        assert told == [q.last_target_error] and lines == []
    else:
        assert len(lines) == 1 and q.last_target_error in lines[0]
    assert q.dropped_values == 0


def test_recording_into_a_closed_framed_writer_stops_with_a_target_failure(tmp_path, capfd):
    path = tmp_path / "closed.tape"
    fw, _, q, record = chain(path, worker_wait_timeout_ms=1)
    record("kept")
    q.drain()
    fw.close()
    q.resume()
    for i in range(1000):
        record(i, b"x" * 100)
    assert wait_until(lambda: q.last_target_error is not None)
    assert q.last_target_error == "ValueError: I/O operation on closed FramedWriter"
    assert q.dropped_values == 0
    assert wait_until(lambda: q.inflight_bytes == 0)
    q.close()
    assert read_with_markers(path) == ["kept"]
    assert "I/O operation on closed FramedWriter" in capfd.readouterr().err
