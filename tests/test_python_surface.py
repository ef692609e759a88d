"""Paths, open failures, with blocks and reprs, as a user of the module meets them."""
import errno
import os
import pathlib
import pickle
import socket

import pytest

import _tarnwick_stream_debug as ts
import readers
from children import run_python
from readers import next_value
from tapes import write_tape


class StrPathLike:
    """A path object of the user's own, beside pathlib."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


PATH_KINDS = [str, pathlib.Path, StrPathLike, lambda p: os.fsencode(str(p))]
PATH_IDS = ["str", "pathlib", "PathLike", "bytes"]


def open_reader(kind, path, **kw):
    return readers.open_reader(kind, path, deserialize=pickle.loads, stub_factory=None, **kw)


# ---- paths ----

@pytest.mark.parametrize("make_path", PATH_KINDS, ids=PATH_IDS)
@pytest.mark.parametrize("kind", ["tape", "stream"])
def test_every_path_argument_takes_str_and_pathlike(tmp_path, make_path, kind):
    target = tmp_path / "out.tape"
    w = ts.FramedWriter(make_path(target), raw=True)
    assert w.path == str(target)
    ts.Persister(w, pickle.dumps).write_object([1, "a"])
    w.close()
    ts.Persister(ts.FramedWriter(make_path(target), raw=True), pickle.dumps)  # appends
    r = open_reader(kind, make_path(target))
    assert next_value(r) == [1, "a"]
    r.close()
    r.reopen(0)  # reopens the path it was given
    assert next_value(r) == [1, "a"]


@pytest.mark.parametrize("make_path", [str, StrPathLike], ids=["str", "PathLike"])
@pytest.mark.parametrize("opener", ["writer", "tape", "stream"])
def test_a_nul_byte_in_a_path_stays_a_value_error(tmp_path, make_path, opener):
    bad = make_path(str(tmp_path / "a\0b"))
    with pytest.raises(ValueError, match="null"):
        if opener == "writer":
            ts.FramedWriter(bad)
        else:
            open_reader(opener, bad)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("opener", ["writer", "tape", "stream"])
def test_a_path_of_another_type_is_a_type_error(opener):
    with pytest.raises(TypeError):
        if opener == "writer":
            ts.FramedWriter(3)
        else:
            open_reader(opener, 3)


# ---- open and connect failures ----

def assert_os_error(info, cls, err, filename, text):
    exc = info.value
    assert type(exc) is cls
    assert exc.errno == err
    assert exc.filename == filename
    assert text in exc.strerror and os.strerror(err) in exc.strerror
    assert text in str(exc)


@pytest.mark.parametrize("opener, text", [
    ("writer", "Could not open file: {} for writing: "),
    ("tape", "Could not open file: {}, mode: rb for reader, error: "),
    ("stream", "Could not open file: {}, mode: rb for reader, error: "),
])
@pytest.mark.parametrize("case", ["missing", "not a directory"])
def test_failed_opens_raise_the_matching_oserror_subclass(tmp_path, opener, text, case):
    if case == "missing":
        path, cls, err = str(tmp_path / "no" / "such.tape"), FileNotFoundError, errno.ENOENT
    else:
        (tmp_path / "file").write_bytes(b"")
        path, cls, err = str(tmp_path / "file" / "x.tape"), NotADirectoryError, errno.ENOTDIR
    with pytest.raises(cls) as info:
        if opener == "writer":
            ts.FramedWriter(pathlib.Path(path))
        else:
            open_reader(opener, pathlib.Path(path))
    assert_os_error(info, cls, err, path, text.format(path))


def test_a_directory_cannot_be_opened_for_writing(tmp_path):
    with pytest.raises(IsADirectoryError) as info:
        ts.FramedWriter(tmp_path)
    assert_os_error(info, IsADirectoryError, errno.EISDIR, str(tmp_path),
                    f"Could not open file: {tmp_path} for writing: ")


PERMISSION_SCRIPT = """
import errno, os, pickle, sys
import _tarnwick_stream_debug as ts
if os.geteuid() == 0:
    os.setuid(65534)  # root is not refused by file permissions; nobody is
path = sys.argv[1]
for open_it in (lambda: ts.FramedWriter(path), lambda: ts.TapeReader(path, pickle.loads, 0, False)):
    try:
        open_it()
    except PermissionError as exc:
        assert exc.errno == errno.EACCES and exc.filename == path, exc
    else:
        raise AssertionError("opened a file without permission")
print("refused")
"""


def test_an_unreadable_and_unwritable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "locked.tape"
    path.write_bytes(b"")
    path.chmod(0)
    proc = run_python(PERMISSION_SCRIPT, path, timeout=60)
    assert proc.stdout.strip() == "refused"


def test_a_socket_nobody_listens_on_refuses_the_connection(tmp_path):
    path = str(tmp_path / "sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.close()  # the socket file stays, with no one behind it
    with pytest.raises(ConnectionRefusedError) as info:
        ts.FramedWriter(path)
    assert_os_error(info, ConnectionRefusedError, errno.ECONNREFUSED, path,
                    f"Could not connect to socket: {path}: ")


def test_a_reopen_that_fails_names_the_path(tmp_path):
    path = tmp_path / "t.tape"
    write_tape(path, 1)
    r = open_reader("tape", path)
    path.unlink()
    with pytest.raises(FileNotFoundError) as info:
        r.reopen(0)
    assert info.value.filename == str(path)


def test_file_offset_of_a_pipe_names_the_path(tmp_path, fifo_reader):
    w = os.open(fifo_reader.path, os.O_WRONLY)
    try:
        r = ts.TapeReader(fifo_reader.path, pickle.loads, 0, False)
        with pytest.raises(OSError) as info:
            r.file_offset()
        assert info.value.errno == errno.ESPIPE and info.value.filename == fifo_reader.path
        r.close()
    finally:
        os.close(w)


# ---- with blocks ----

def test_a_framed_writer_closes_at_the_end_of_a_with_block(tmp_path):
    path = tmp_path / "w.tape"
    with ts.FramedWriter(path, raw=True) as w:
        assert isinstance(w, ts.FramedWriter)
        w.write(b"abc")
    assert w.fd == -1 and path.read_bytes() == b"abc"
    with pytest.raises(KeyError):  # the block's exception passes through, the writer closes
        with ts.FramedWriter(path, raw=True) as w2:
            w2.write(b"de")
            raise KeyError("boom")
    assert w2.fd == -1 and path.read_bytes() == b"abcde"


def test_a_queue_closes_at_the_end_of_a_with_block(tmp_path):
    path = tmp_path / "q.tape"
    w = ts.FramedWriter(path, raw=True)
    with pytest.raises(ZeroDivisionError):
        with ts.Queue(ts.Persister(w, pickle.dumps)) as q:
            record = ts.ObjectWriter(q)
            record([1, 2], "x")
            q.drain()  # written and flushed
            q.resume()
            1 / 0
    assert "STOPPED closed" in repr(q)
    del record
    w.close()
    r = ts.TapeReader(path, pickle.loads, 0, False)
    assert [r.next(), r.next()] == [[1, 2], "x"]


@pytest.mark.parametrize("kind", ["tape", "stream"])
def test_a_reader_closes_at_the_end_of_a_with_block(tmp_path, kind):
    path = tmp_path / "r.tape"
    write_tape(path, 7, 8)
    with open_reader(kind, path) as r:
        assert next_value(r) == 7
    with pytest.raises(RuntimeError):
        next_value(r)
    with pytest.raises(RuntimeError, match="file is not open"):
        r.file_offset()
    with pytest.raises(LookupError):
        with open_reader(kind, path) as r:
            raise LookupError
    with pytest.raises(RuntimeError):
        next_value(r)


@pytest.mark.parametrize("make", [
    lambda p: ts.FramedWriter(p),
    lambda p: ts.Queue(),
    lambda p: (write_tape(p), open_reader("tape", p))[1],
    lambda p: (write_tape(p), open_reader("stream", p))[1],
], ids=["FramedWriter", "Queue", "TapeReader", "ObjectStreamReader"])
def test_exit_takes_exactly_the_three_exception_arguments(tmp_path, make):
    obj = make(tmp_path / "x.tape")
    assert obj.__enter__() is obj
    with pytest.raises(TypeError):
        obj.__exit__(None, None)
    assert obj.__exit__(None, None, None) is None
    assert obj.__exit__(None, None, None) is None  # a second exit closes nothing twice


# ---- reprs ----

def test_framed_writer_repr_tells_path_mode_state_and_bytes(tmp_path):
    path = tmp_path / "r.tape"
    w = ts.FramedWriter(path)
    assert repr(w) == f"<tarnwick_stream.FramedWriter path={str(path)!r} framed open bytes_written=0>"
    w.write(b"12345")
    w.flush()
    w.close()
    assert repr(w) == f"<tarnwick_stream.FramedWriter path={str(path)!r} framed closed bytes_written=5>"
    assert " raw open " in repr(ts.FramedWriter(path, raw=True))
    assert "not open" in repr(ts.FramedWriter.__new__(ts.FramedWriter))


def test_queue_repr_tells_state_entries_and_bytes_in_flight(tmp_path):
    q = ts.Queue(queue_capacity=16, inflight_limit=0)
    assert repr(q) == "<tarnwick_stream.Queue ACTIVE queued=0 inflight_bytes=0>"
    record = ts.ObjectWriter(q)
    record(bytes(1000), bytes(10))  # no target: the entries stay queued, one each
    text = repr(q)
    assert text.startswith("<tarnwick_stream.Queue ACTIVE queued=2 inflight_bytes=")
    assert int(text.rsplit("=", 1)[1].rstrip(">")) == q.inflight_bytes > 1000
    q.close()
    assert repr(q) == "<tarnwick_stream.Queue STOPPED closed queued=0 inflight_bytes=0>"

    w = ts.FramedWriter(tmp_path / "q.tape", raw=True)
    q2 = ts.Queue(ts.Persister(w, pickle.dumps))
    q2.drain()
    assert repr(q2).startswith("<tarnwick_stream.Queue PAUSED queued=0 ")
    q2.close()


@pytest.mark.parametrize("kind, name", [("tape", "TapeReader"), ("stream", "ObjectStreamReader")])
def test_reader_repr_tells_path_and_offset(tmp_path, kind, name):
    path = tmp_path / "r.tape"
    write_tape(path, 1, "abc")
    r = open_reader(kind, path)
    assert repr(r) == f"<tarnwick_stream.{name} path={str(path)!r} offset=0>"
    next_value(r)
    assert repr(r) == f"<tarnwick_stream.{name} path={str(path)!r} offset={r.file_offset()}>"
    r.close()
    assert repr(r) == f"<tarnwick_stream.{name} path={str(path)!r} closed>"
    cls = getattr(ts, name)
    assert repr(cls.__new__(cls)) == f"<tarnwick_stream.{name} path=None closed>"


def test_binder_repr_counts_bound_objects():
    class Node:
        pass

    b = ts.Binder()
    assert repr(b) == "<tarnwick_stream.Binder bound=0>"
    nodes = [Node(), Node()]
    for n in nodes:
        b.bind(n)
    b.bind(12345678901234567890)  # no weak references: kept alive by the binder
    assert repr(b) == "<tarnwick_stream.Binder bound=3>"
    del n, nodes
    assert repr(b) == "<tarnwick_stream.Binder bound=1>"
