"""Opening either reader type on a tape, and reading a tape back."""
import os
import pickle

import _tarnwick_stream_debug as ts


def pickled(payload):
    """The deserialize callable of the tests: tags a pickled payload."""
    return ("P", payload)


def open_reader(kind, path, read_timeout=0, verbose=False, deserialize=pickled,
                stub_factory=object, **kw):
    """A TapeReader (kind "tape") or an ObjectStreamReader (any other kind) on path."""
    if kind == "tape":
        return ts.TapeReader(path, deserialize, read_timeout, verbose, **kw)
    return ts.ObjectStreamReader(path, deserialize, stub_factory, read_timeout, verbose, **kw)


def reader_on(kind, path, data, *args, **kw):
    """open_reader on a file that holds `data`."""
    path.write_bytes(data)
    return open_reader(kind, path, *args, **kw)


def next_value(reader):
    return reader.next() if isinstance(reader, ts.TapeReader) else reader()


def drain(reader, limit=100000):
    """Every value up to the first failure; returns (values, exception)."""
    values = []
    for _ in range(limit):
        try:
            values.append(next_value(reader))
        except Exception as exc:  # the reader's own failure ends the tape
            return values, exc
    raise AssertionError("tape did not end")


def read_all(path, *handlers, deserialize=pickle.loads):
    """Every top-level value of a raw tape, read with a TapeReader up to the tape's last
    byte; `handlers` are the reader's on_dropped and on_heartbeat."""
    size = os.path.getsize(path)
    values = []
    with ts.TapeReader(path, deserialize, 0, False, *handlers) as reader:
        while reader.file_offset() < size:
            values.append(next(reader))
        assert reader.bytes_read == size
    return values


SHORT_READ = "Could not read: 1 bytes from tracefile with timeout: 0 milliseconds"
