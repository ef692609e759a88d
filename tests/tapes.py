"""Writing tapes for the tests: a Persister on a FramedWriter, the whole recording chain
(FramedWriter -> Persister -> Queue -> ObjectWriter), and values to write."""
import pickle
from typing import NamedTuple

import _tarnwick_stream_debug as ts


def persister(path, serializer=pickle.dumps, raw=True, **kw):
    """A Persister writing into a new FramedWriter on path; returns (persister, writer)."""
    writer = ts.FramedWriter(str(path), raw=raw)
    return ts.Persister(writer, serializer, **kw), writer


class Chain(NamedTuple):
    fw: ts.FramedWriter
    p: ts.Persister
    q: ts.Queue
    w: ts.ObjectWriter


def chain(path, serializer=pickle.dumps, raw=True, **queue_kw):
    """The recording chain into path, the queue built with queue_kw."""
    p, fw = persister(path, serializer, raw)
    q = ts.Queue(p, **queue_kw)
    return Chain(fw, p, q, ts.ObjectWriter(q))


class Tape:
    """A Persister writing a raw tape into a file; a context manager that closes it."""

    def __init__(self, path, serializer=pickle.dumps, intern_serializer=None):
        self.path = str(path)
        self.p, self.writer = persister(path, serializer, intern_serializer=intern_serializer)
        self._seen = 0

    def write(self, *values):
        for v in values:
            self.p.write_object(v)
        return self

    def data(self):
        """Every byte of the tape so far (flushes first)."""
        self.p.flush()
        with open(self.path, "rb") as f:
            return f.read()

    def new(self):
        """The bytes written since the previous call."""
        data = self.data()
        out, self._seen = data[self._seen:], len(data)
        return out

    def close(self):
        """Flushes what is written and closes the output."""
        self.p.flush()
        self.writer.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_tape(path, *values):
    """A raw tape at path holding values, written and closed."""
    with Tape(path) as tape:
        tape.write(*values)


class TapeFactory:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.count = 0

    def __call__(self, **kwargs):
        self.count += 1
        return Tape(self.tmp_path / f"tape{self.count}.bin", **kwargs)


def fresh(text):
    """A str equal to text that is not interned."""
    s = "".join(list(text))
    assert s is not text or len(text) == 0
    return s
