"""The recording chain in one object: FramedWriter -> Persister -> Queue ->
ObjectWriter, with the fork hooks and the shutdown order done once, and a failure of
the output raised when the recording closes."""
from __future__ import annotations

import builtins
import os
import re
import weakref
from types import TracebackType
from typing import Any, Callable

from _tarnwick_stream_debug import FramedWriter, ObjectWriter, Persister, Queue


class RecordingError(RuntimeError):
    """The output failed with an error that names no built-in exception type."""


_ERRNO_TEXT = re.compile(r"\[Errno (\d+)\] (.*?)(?:: '(.*)')?\Z", re.S)


def _exception_from_report(report: str) -> BaseException:
    """The exception a queue's target-error report ("Type: text") stands for: the
    built-in type it names, with errno, text and file name for OSError and its
    subclasses; RecordingError for anything else."""
    name, sep, text = report.partition(": ")
    cls = getattr(builtins, name, None) if sep else None
    if not (isinstance(cls, type) and issubclass(cls, Exception)):
        return RecordingError(report)
    if issubclass(cls, OSError):
        m = _ERRNO_TEXT.match(text)
        if m:
            errno, strerror, filename = int(m.group(1)), m.group(2), m.group(3)
            exc = OSError(errno, strerror) if filename is None else \
                OSError(errno, strerror, filename)
            return exc  # OSError picks the subclass that fits the errno
    try:
        return cls(text)
    except Exception:
        return RecordingError(report)


def _fork_hooks(recording: weakref.ref[Recording]) -> tuple[Callable[[], None], ...]:
    def before() -> None:
        r = recording()
        if r is not None:
            r._before_fork()

    def after() -> None:
        r = recording()
        if r is not None:
            r._after_fork()

    return before, after


class Recording:
    """Records values to `path`: `rec(value, ...)` hands values to a background writer
    thread that appends them to the tape.

    `serializer` turns values without a native encoding into bytes (for example
    `pickle.dumps`); `intern_serializer` is the Persister's. With `raw=True` (the
    default) the output holds bare records, a tape the readers read directly; with
    `raw=False` every frame carries the writing process's id, so that processes forked
    while recording can share the output (`split_frames` separates them). Further
    keywords go to the Queue (`queue_capacity`, `inflight_limit`,
    `worker_wait_timeout_ms`, `push_fail_callback`, `on_target_error`).

    Around `os.fork()` the queue is drained before the fork and resumed afterwards in
    parent and child. A child that records must close its recording before it exits
    (`os._exit` skips everything else).

    `close()` (or leaving the `with` block) writes everything queued, closes the
    output and raises the error that stopped the recording (for example `OSError` for
    a full disk), so a failure is never silent. A value that alone cannot be written
    (its serializer raised) is dropped as the queue drops it: a DROPPED marker takes
    its place and recording goes on (`rec.queue.dropped_values` counts them). Calls
    after close raise ValueError."""

    def __init__(self, path: str | os.PathLike[str], serializer: Callable[[Any], Any], *,
                 raw: bool = True, intern_serializer: Callable[[Any], Any] | None = None,
                 **queue_options: Any) -> None:
        self._closed = False
        self.writer = FramedWriter(os.fsdecode(path), raw)
        try:
            self.persister = Persister(self.writer, serializer,
                                       intern_serializer=intern_serializer)
            self.queue = Queue(self.persister, **queue_options)
            self.object_writer = ObjectWriter(self.queue)
        except BaseException:
            self.writer.close()
            raise
        before, after = _fork_hooks(weakref.ref(self))
        os.register_at_fork(before=before, after_in_parent=after, after_in_child=after)

    @property
    def path(self) -> str:
        return str(self.writer.path)

    @property
    def closed(self) -> bool:
        return self._closed

    def __call__(self, *values: Any) -> None:
        if self._closed:
            raise ValueError("the recording is closed")
        self.object_writer(*values)

    def heartbeat(self, payload: dict[Any, Any]) -> None:
        """Writes a heartbeat record with `payload` and flushes."""
        if self._closed:
            raise ValueError("the recording is closed")
        self.object_writer.heartbeat(payload)

    def flush(self) -> None:
        """Asks the writer thread to write out what it has buffered."""
        if self._closed:
            raise ValueError("the recording is closed")
        self.object_writer.flush()

    def _before_fork(self) -> None:
        if not self._closed:
            self.queue.drain()

    def _after_fork(self) -> None:
        if not self._closed:
            self.queue.resume()

    def close(self) -> None:
        """Writes everything queued, stops the queue's threads, closes the output, and
        raises the first error the output reported while recording. A second close
        does nothing."""
        if self._closed:
            return
        self._closed = True
        # Everything queued is written and flushed, then the threads stop.
        self.queue.drain()
        self.queue.close()
        try:
            self.writer.close()
        finally:
            self.object_writer.queue = None
        report = self.queue.last_target_error
        if report is not None:
            raise _exception_from_report(report)

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc is None:
            self.close()
            return
        # The block's own exception goes on; a failure of the output rides along.
        try:
            self.close()
        except Exception as failure:
            exc.add_note(f"closing the recording of {self.path} failed too: {failure!r}")
