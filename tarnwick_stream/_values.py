"""Iterating the top-level values of a raw tape with the native reader, telling a
clean end of the tape from a tape cut inside a record."""
from __future__ import annotations

import os
import pickle
import stat
from typing import Any, Callable, Iterator

from _tarnwick_stream_debug import TapeReader

from ._format import TapeEndError, TapeFormatError, walk_records

# The reader's message when the tape holds fewer bytes than a record needs.
_SHORT_READ = "Could not read: "


class TruncatedTapeError(ValueError):
    """The tape ends inside a record; `offset` is where the unfinished top-level
    value begins."""

    def __init__(self, message: str, offset: int) -> None:
        super().__init__(message)
        self.offset = offset


def _cut_record_from(path: str, offset: int) -> int | None:
    """Where the top-level record that the end of the file cuts begins, looking from
    offset; None when the bytes from offset to the end are whole records."""
    with open(path, "rb") as f:
        f.seek(offset)
        try:
            for _ in walk_records(f, offset, strings=False, check_tables=False):
                pass
        except TapeEndError as exc:
            return exc.offset
        except TapeFormatError:
            return offset
    return None


def iter_values(path: str | os.PathLike[str],
                deserialize: Callable[[bytes], Any] | None = None, *,
                on_dropped: Callable[[Any], Any] | None = None,
                on_heartbeat: Callable[[Any], Any] | None = None,
                start_offset: int = 0) -> Iterator[Any]:
    """Yields every top-level value of the raw tape at `path`, in order, as a
    TapeReader reads them from `start_offset` (which must be a record boundary).

    Pickled payloads go through `deserialize` (`pickle.loads` when it is None: unpickle
    only tapes you trust). `on_dropped` and `on_heartbeat` are called with the payloads
    of those markers and their results are yielded; when they are None the markers are
    skipped, as the readers skip them when no callable is given.

    The generator ends where the tape ends cleanly. A tape that ends inside a record
    raises TruncatedTapeError (a ValueError) after every complete value has been
    yielded; any other decoding failure raises what the reader raised. On a named pipe
    the reader waits for bytes until every writer has closed it."""
    return _iter_values(path, deserialize, on_dropped=on_dropped, on_heartbeat=on_heartbeat,
                        start_offset=start_offset)


def _iter_values(path: str | os.PathLike[str],
                 deserialize: Callable[[bytes], Any] | None = None, *,
                 on_dropped: Callable[[Any], Any] | None = None,
                 on_heartbeat: Callable[[Any], Any] | None = None,
                 start_offset: int = 0,
                 progress: Callable[[int], None] | None = None) -> Iterator[Any]:
    """iter_values, telling `progress` now and then how many bytes have been read."""
    fspath = os.fspath(path)
    callables: dict[str, Any] = {}
    if on_dropped is not None:
        callables["on_dropped"] = on_dropped
    if on_heartbeat is not None:
        callables["on_heartbeat"] = on_heartbeat
    reader = TapeReader(fspath, pickle.loads if deserialize is None else deserialize, 0, False,
                        start_offset=start_offset, **callables)
    base = max(start_offset, 0)
    try:
        regular = stat.S_ISREG(os.stat(fspath).st_mode)
        while True:
            before = reader.bytes_read
            try:
                value = reader.next()
            except RuntimeError as exc:
                if not str(exc).startswith(_SHORT_READ):
                    raise
                # The first read of a value is its one control byte: when that found
                # nothing, the tape ended between values. Otherwise whatever was read
                # may still have been whole records that yield nothing (definitions,
                # skipped markers).
                start: int | None = base + before
                if reader.bytes_read == before:
                    return
                if regular:
                    start = _cut_record_from(fspath, base + before)
                    if start is None:
                        return
                assert start is not None
                raise TruncatedTapeError(
                    f"{fspath}: the tape ends inside a record that begins at byte {start}",
                    start) from exc
            yield value
            if progress is not None:
                progress(base + reader.bytes_read)
    finally:
        reader.close()
