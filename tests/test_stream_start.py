"""Tapes that stay right across runs and processes: a Persister that starts on an output
that may already hold a stream begins its own with a stream-start record (AD), a forked
child's records begin a new stream numbered from zero, and the readers start their
tables afresh at each stream-start record."""
import os
import pickle
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _tarnwick_stream_debug as ts
import tarnwick_stream as tsp
from children import fork_child, wait_child
from frames import split_frames
from readers import drain, open_reader, pickled
from tapedecode import decode

STREAM_START = b"\xad"


class Point:
    """Interned through the intern serializer: defined once per stream."""

    def __init__(self, x):
        self.x = x


def point_payload(obj):
    return ("point", obj.x) if isinstance(obj, Point) else None


def read_all(kind, path):
    values, exc = drain(open_reader(kind, path, deserialize=pickle.loads))
    assert "Could not read" in str(exc), exc
    return values


READERS = ["tape", "object_stream", "iter_values"]


def values_of(how, path):
    if how == "iter_values":
        return list(tsp.iter_values(path))
    return read_all(how, path)


# ---- the readers ----

@pytest.mark.parametrize("kind", ["tape", "object_stream"])
@pytest.mark.parametrize("data, expected", [
    # STR 'a', then a new stream whose STR_REF 0 names its own first string
    (b"\x14a\x0c" + STREAM_START + b"\x14b\x0c", ["a", "a", "b", "b"]),
    # intern definitions numbered from zero again
    (b"\x5d\x56\x0b" + STREAM_START + b"\x5d\x66\x0b\x0b", [5, 6, 6]),
    # a stream-start record at the very start, and several in a row
    (STREAM_START + b"\x16" + STREAM_START + STREAM_START + b"\x26", [1, 2]),
])
def test_readers_start_their_tables_afresh_at_a_stream_start(tmp_path, kind, data, expected):
    path = tmp_path / "t.tape"
    path.write_bytes(data)
    assert read_all(kind, path) == expected
    assert decode(data, pickled) == expected


@pytest.mark.parametrize("kind", ["tape", "object_stream"])
@pytest.mark.parametrize("data, message", [
    (b"\x14a" + STREAM_START + b"\x0c", "unknown string intern index: 0"),
    (b"\x5d\x56" + STREAM_START + b"\x0b", "unknown intern index: 0"),
])
def test_references_do_not_cross_a_stream_start(tmp_path, kind, data, message):
    path = tmp_path / "t.tape"
    path.write_bytes(data)
    values, exc = drain(open_reader(kind, path))
    assert str(exc) == message


# ---- the Persister ----

def record_run(path, values, **kw):
    with tsp.Recording(path, pickle.dumps, intern_serializer=point_payload, **kw) as rec:
        for v in values:
            rec(v)


def plain(values):
    """Values as read back: a Point's definition payload stands for it."""
    return [("point", v.x) if isinstance(v, Point) else v for v in values]


@pytest.mark.parametrize("how", READERS)
def test_two_recordings_appended_to_one_file_read_right(tmp_path, how):
    path = tmp_path / "two.tape"
    first = [sys.intern("foo"), sys.intern("foo"), Point(1), [sys.intern("foo")]]
    second = [sys.intern("bar"), sys.intern("bar"), Point(2), [sys.intern("bar"), "x"]]
    record_run(path, first)
    size = path.stat().st_size
    record_run(path, second)
    data = path.read_bytes()
    assert data[size:size + 1] == STREAM_START and STREAM_START not in data[:size]
    assert values_of(how, path) == plain(first) + plain(second)


def test_a_persister_on_a_new_empty_file_writes_no_stream_start(tmp_path):
    path = tmp_path / "new.tape"
    path.write_bytes(b"")
    w = ts.FramedWriter(str(path), raw=True)
    p = ts.Persister(w, pickle.dumps)
    p.write_object([1, 2])
    p.write_object(sys.intern("abc"))
    p.write_object(sys.intern("abc"))
    p.flush()
    w.close()
    assert path.read_bytes() == bytes.fromhex("21 16 26 34 61 62 63 0c")


def test_a_second_persister_on_the_same_writer_starts_a_stream(tmp_path):
    """Bytes the writer already carried (flushed or still buffered) may be an earlier
    stream: the second Persister's records begin with AD."""
    path = tmp_path / "shared.tape"
    w = ts.FramedWriter(str(path), raw=True)
    first = ts.Persister(w, pickle.dumps)
    first.write_object(sys.intern("foo"))
    second = ts.Persister(w, pickle.dumps)   # first's bytes are still buffered
    second.write_object(sys.intern("bar"))
    second.write_object(sys.intern("bar"))
    second.flush()
    w.close()
    assert path.read_bytes() == b"\x34foo" + STREAM_START + b"\x34bar\x0c"
    assert values_of("iter_values", path) == ["foo", "bar", "bar"]


def test_a_persister_on_a_pipe_or_socket_begins_with_a_stream_start(tmp_path, fifo_reader):
    p = ts.Persister(ts.FramedWriter(fifo_reader.path, raw=True), pickle.dumps)
    p.write_heartbeat()  # the first record of any kind comes after AD
    p.write_object({})
    p.flush()
    assert fifo_reader.read_available() == STREAM_START + b"\x8d\x02"

    address = str(tmp_path / "sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(address)
    try:
        p = ts.Persister(ts.FramedWriter(address, raw=True), pickle.dumps)
        p.start_list(1)
        p.write_object(5)
        p.flush()
        assert server.recv(65536) == STREAM_START + b"\x11\x56"
    finally:
        server.close()


# ---- forks ----

def test_after_a_fork_the_child_defines_every_entry_again(tmp_path):
    """Strings, auto-interned objects and explicit definitions of the parent's stream
    are written again in the child at their first use; the parent's stream goes on."""
    path = tmp_path / "framed.out"
    w = ts.FramedWriter(str(path))
    p = ts.Persister(w, pickle.dumps, intern_serializer=point_payload)
    shared, tag, ref = Point(7), sys.intern("tag"), object()
    p.write_object(tag)
    p.write_object(shared)
    held = ("held", 2)
    p.intern(held)
    p.intern(("by ref", 3), ref)
    p.flush()

    def in_child():
        p.prepare_resume()
        p.write_object(tag)
        p.write_object([shared, tag])
        p.write_handle_ref(id(held))
        p.write_handle_ref(id(held))
        p.write_object(ref)
        p.flush()
        return True

    pid = fork_child(in_child)
    assert wait_child(pid) == 0
    p.write_object(tag)
    p.write_object(shared)
    p.write_handle_ref(id(held))
    p.flush()
    w.close()
    streams, _ = split_frames(path.read_bytes())
    assert streams[pid][:1] == STREAM_START and STREAM_START not in streams[os.getpid()]
    for name, data in streams.items():
        (tmp_path / f"{name}.tape").write_bytes(data)
    parent = values_of("iter_values", tmp_path / f"{os.getpid()}.tape")
    assert parent == ["tag", ("point", 7), "tag", ("point", 7), ("held", 2)]
    for how in READERS:
        child = values_of(how, tmp_path / f"{pid}.tape")
        assert child == ["tag", [("point", 7), "tag"], ("held", 2), ("held", 2), ("by ref", 3)]


def test_a_failed_definition_in_the_child_writes_nothing(tmp_path):
    """Defining an entry again may fail (its value's serializer raises): the record is
    withdrawn and the entry is defined at its next use instead."""
    path = tmp_path / "framed.out"
    fail = []

    def serializer(obj):
        if fail:
            raise ValueError("serializer refused")
        return pickle.dumps(obj)

    w = ts.FramedWriter(str(path))
    p = ts.Persister(w, serializer)
    held = (1.5,)  # the float inside goes through the serializer
    p.intern(held)
    p.flush()

    def in_child():
        p.prepare_resume()
        fail.append(True)
        refused = False
        try:
            p.write_handle_ref(id(held))
        except ValueError:
            refused = True
        fail.clear()
        p.write_handle_ref(id(held))
        p.flush()
        return refused

    pid = fork_child(in_child)
    assert wait_child(pid) == 0
    w.close()
    streams, _ = split_frames(path.read_bytes())
    (tmp_path / "child.tape").write_bytes(streams[pid])
    assert values_of("tape", tmp_path / "child.tape") == [(1.5,)]


RECORDER = textwrap.dedent("""
    import os, pickle, sys
    sys.path.insert(0, {tests!r})
    import tarnwick_stream as tsp
    from test_stream_start import Point, point_payload

    tag, shared = sys.intern("tag"), Point(7)
    with tsp.Recording({path!r}, pickle.dumps, raw=False, intern_serializer=point_payload,
                       queue_capacity=64, worker_wait_timeout_ms=5) as rec:
        for i in range(200):
            rec(("before", i), tag, shared)
        pid = os.fork()
        if pid == 0:
            for i in range(300):
                rec(("child", i), tag, [shared, sys.intern("child only")])
            rec.close()
            os._exit(0)
        for i in range(300):
            rec(("parent", i), tag, shared)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
    print(os.getpid(), pid)
""")


def test_parent_and_child_recording_into_one_framed_output_split_by_the_cli(tmp_path):
    path = tmp_path / "framed.out"
    script = RECORDER.format(tests=str(Path(__file__).parent), path=str(path))
    res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300)
    assert res.returncode == 0, res.stderr
    parent_pid, child_pid = map(int, res.stdout.split())
    split = subprocess.run([sys.executable, "-m", "tarnwick_stream", "split", str(path),
                            str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert split.returncode == 0, split.stderr
    tapes = {int(line.split("\t")[0]): line.split("\t")[2]
             for line in split.stdout.splitlines()}
    assert set(tapes) == {parent_pid, child_pid}
    point = ("point", 7)
    expect = {
        parent_pid: [v for i in range(200) for v in (("before", i), "tag", point)] +
        [v for i in range(300) for v in (("parent", i), "tag", point)],
        child_pid: [v for i in range(300)
                    for v in (("child", i), "tag", [point, "child only"])],
    }
    for pid, tape in tapes.items():
        cat = subprocess.run([sys.executable, "-m", "tarnwick_stream", "cat", tape],
                             capture_output=True, text=True, timeout=300)
        assert cat.returncode == 0, cat.stderr
        assert cat.stdout.splitlines() == [repr(v) for v in expect[pid]]
        for how in READERS:
            assert values_of(how, tape) == expect[pid]
