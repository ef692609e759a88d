"""Tape tools and a front door for recording on top of the native stream layer.

Re-exports the types and functions of the `_tarnwick_stream_debug` extension module
and adds:

- `iter_values`: the top-level values of a raw tape, ending cleanly at its end
  (`TruncatedTapeError` when the tape ends inside a record);
- `split_frames`: one raw tape per process out of a framed output;
- `Recording`: the recording chain in one context manager, fork hooks included;
- a command line, `python -m tarnwick_stream` (dump, cat, stats, split, follow).
"""
from __future__ import annotations

from _tarnwick_stream_debug import (
    Binder,
    Binding,
    FramedWriter,
    ObjectStreamReader,
    ObjectWriter,
    Persister,
    Queue,
    TapeReader,
    add_bind_support,
    remove_bind_support,
    set_bind_support,
    set_thread_id,
    thread_id,
)

# The version of the installed distribution, as the extension module was built with it.
from _tarnwick_stream_debug import __version__ as __version__

from ._format import Record, TapeEndError, TapeFormatError, kind_name, walk_records
from ._frames import FramingError, frame_pids, split_frames
from ._recording import Recording, RecordingError
from ._values import TruncatedTapeError, iter_values

__all__ = [
    "Binder",
    "Binding",
    "FramedWriter",
    "FramingError",
    "ObjectStreamReader",
    "ObjectWriter",
    "Persister",
    "Queue",
    "Record",
    "Recording",
    "RecordingError",
    "TapeEndError",
    "TapeFormatError",
    "TapeReader",
    "TruncatedTapeError",
    "add_bind_support",
    "frame_pids",
    "iter_values",
    "kind_name",
    "remove_bind_support",
    "set_bind_support",
    "set_thread_id",
    "split_frames",
    "thread_id",
    "walk_records",
]
