"""The tape tools on the command line: dump, cat, stats, split, follow.

Results go to standard output and nothing else does; errors and, on a terminal,
progress of long runs go to standard error."""
from __future__ import annotations

import argparse
import os
import pickle
import stat
import sys
import time
from typing import Any, Callable, Iterable, Sequence, TextIO

from _tarnwick_stream_debug import TapeReader

from ._format import (DROPPED, HEARTBEAT, INTERN_INLINE, STREAM_START, FIXED_NAMES,
                      TapeEndError, TapeFormatError, walk_records)
from ._frames import FramingError, frame_pids, split_frames
from ._values import TruncatedTapeError, _iter_values, iter_values

PROG = "tarnwick-stream"

# Top-level records that yield no value of their own when read without callables.
_NOT_VALUES = frozenset(FIXED_NAMES[k] for k in (INTERN_INLINE, DROPPED, HEARTBEAT,
                                                  STREAM_START))


class _Failure(Exception):
    """Ends a command with a message on standard error and exit status 1."""


class Progress:
    """A line on standard error that shows how far a long run has come, redrawn at most
    a few times a second, and only when standard error is a terminal."""

    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = self.stream.isatty() and total > (8 << 20)
        self.label = label
        self.total = total
        self._next = time.monotonic() + 0.5
        self._shown = False

    def __call__(self, done: int, total: int | None = None) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + 0.25
        total = self.total if total is None else total
        percent = 100 * done // total if total else 100
        self.stream.write(f"\r{self.label}: {done >> 20} / {total >> 20} MiB ({percent}%)")
        self.stream.flush()
        self._shown = True

    def finish(self) -> None:
        if self._shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _file_size(path: str) -> int:
    try:
        st = os.stat(path)
    except OSError as exc:
        raise _Failure(f"{path}: {exc.strerror}") from None
    return st.st_size


def _refuse_framed(path: str, raw: bool, growing: bool = False) -> None:
    """A framed output given where a raw tape is expected: say so instead of decoding
    frame headers as records."""
    if raw:
        return
    pids = frame_pids(path, growing=growing)
    if pids is None:
        return
    shown = ", ".join(str(p) for p in pids[:8]) + (", ..." if len(pids) > 8 else "")
    raise _Failure(
        f"{path} is a framed output (frames of process{'es' if len(pids) > 1 else ''} "
        f"{shown}), not a raw tape: cut it into one tape per process with "
        f"`{PROG} split {path} OUTDIR`, or pass --raw to read it as a raw tape anyway")


class Pickled:
    """A pickled payload shown without unpickling it."""

    def __init__(self, payload: bytes, problem: str = "") -> None:
        self.payload = payload
        self.problem = problem

    def __repr__(self) -> str:
        extra = f": cannot unpickle: {self.problem}" if self.problem else ""
        return f"<PICKLED {len(self.payload)} bytes{extra}>"


class Marker:
    """A dropped or heartbeat marker with its payload."""

    def __init__(self, kind: str, payload: Any) -> None:
        self.kind = kind
        self.payload = payload

    def __repr__(self) -> str:
        return f"<{self.kind} {self.payload!r}>"


def _deserializer(unpickle: bool) -> Callable[[bytes], Any]:
    if not unpickle:
        return Pickled

    def load(payload: bytes) -> Any:
        try:
            return pickle.loads(payload)
        except Exception as exc:
            return Pickled(payload, f"{type(exc).__name__}: {exc}")

    return load


def _show_dropped(payload: Any) -> Marker:
    return Marker("DROPPED", payload)


def _show_heartbeat(payload: Any) -> Marker:
    return Marker("HEARTBEAT", payload)


def _out(line: str) -> None:
    sys.stdout.write(line + "\n")


# ---- commands ----

def cmd_dump(args: argparse.Namespace) -> int:
    path: str = args.tape
    total = _file_size(path)
    _refuse_framed(path, args.raw)
    progress = Progress("dump", total)
    with open(path, "rb") as f:
        try:
            for n, rec in enumerate(walk_records(f, 0)):
                size = ""
                if rec.size is not None and rec.kind not in ("UINT", "BINDING", "INTERN",
                                                             "STR_REF"):
                    size = f"size={rec.size}"
                line = f"{rec.offset:>10}: {rec.control:02x}  {'  ' * rec.depth}{rec.kind}"
                detail = " ".join(x for x in (size, rec.text) if x)
                _out(f"{line:<44} {detail}".rstrip() if detail else line)
                if n & 0xFFF == 0:
                    progress(rec.offset)
        except (TapeFormatError, TapeEndError) as exc:
            progress.finish()
            sys.stdout.flush()
            raise _Failure(f"{path}: {exc}") from None
    progress.finish()
    return 0


def cmd_cat(args: argparse.Namespace) -> int:
    path: str = args.tape
    total = _file_size(path)
    _refuse_framed(path, args.raw)
    progress = Progress("cat", total)
    try:
        for value in _iter_values(path, _deserializer(not args.no_unpickle),
                                  on_dropped=_show_dropped if args.markers else None,
                                  on_heartbeat=_show_heartbeat if args.markers else None,
                                  progress=progress):
            _out(repr(value))
    except TruncatedTapeError as exc:
        progress.finish()
        sys.stdout.flush()
        raise _Failure(str(exc)) from None
    except (RuntimeError, ValueError, OverflowError, RecursionError, MemoryError) as exc:
        progress.finish()
        sys.stdout.flush()
        raise _Failure(f"{path}: {type(exc).__name__}: {exc}") from None
    progress.finish()
    return 0


def cmd_stats(args: argparse.Namespace) -> int:
    path: str = args.tape
    total = _file_size(path)
    _refuse_framed(path, args.raw)
    progress = Progress("stats", total)
    counts: dict[str, list[int]] = {}
    values = markers = definitions = 0
    streams = 0
    strings_in_stream = interns_in_stream = 0
    largest_strings = largest_interns = 0
    records_seen = False
    with open(path, "rb") as f:
        try:
            for n, rec in enumerate(walk_records(f, 0, strings=False)):
                entry = counts.setdefault(rec.kind, [0, 0])
                entry[0] += 1
                entry[1] += rec.nbytes
                if rec.kind == "STREAM_START":
                    streams += 1
                    strings_in_stream = interns_in_stream = 0
                elif not records_seen:
                    streams += 1
                records_seen = True
                if rec.kind == "STR":
                    strings_in_stream += 1
                    largest_strings = max(largest_strings, strings_in_stream)
                if rec.kind == "INTERN_INLINE":
                    interns_in_stream += 1
                    definitions += 1
                    largest_interns = max(largest_interns, interns_in_stream)
                if rec.top_level_end:
                    if rec.top_level_kind in ("DROPPED", "HEARTBEAT"):
                        markers += 1
                    elif rec.top_level_kind not in _NOT_VALUES:
                        values += 1
                if n & 0xFFF == 0:
                    progress(rec.offset)
        except (TapeFormatError, TapeEndError) as exc:
            progress.finish()
            raise _Failure(f"{path}: {exc}") from None
    progress.finish()
    _out(f"tape: {path}")
    _out(f"bytes: {total}")
    _out(f"streams: {streams}")
    _out(f"top-level values: {values}")
    _out(f"markers (dropped, heartbeat): {markers}")
    _out(f"string table: {largest_strings} entries (largest stream)")
    _out(f"intern table: {largest_interns} entries (largest stream), "
         f"{definitions} definitions in all")
    _out(f"{'kind':<16} {'records':>12} {'bytes':>14}")
    for kind, (count, nbytes) in sorted(counts.items(), key=lambda kv: -kv[1][1]):
        _out(f"{kind:<16} {count:>12} {nbytes:>14}")
    return 0


def cmd_split(args: argparse.Namespace) -> int:
    path: str = args.framed
    total = _file_size(path)
    progress = Progress("split", total)
    try:
        tapes = split_frames(path, args.outdir, progress=progress)
    except FramingError as exc:
        progress.finish()
        raise _Failure(str(exc)) from None
    except OSError as exc:
        progress.finish()
        raise _Failure(f"{exc.filename or path}: {exc.strerror}") from None
    progress.finish()
    for pid, tape in tapes.items():
        _out(f"{pid}\t{tape.stat().st_size}\t{tape}")
    return 0


def cmd_follow(args: argparse.Namespace) -> int:
    path: str = args.tape
    _file_size(path)
    if not stat.S_ISREG(os.stat(path).st_mode):
        # A pipe delivers values as they are written, and ends when its writers close.
        return _follow_stream(args)
    _refuse_framed(path, args.raw, growing=True)
    if args.markers:
        reader = TapeReader(path, _deserializer(not args.no_unpickle), 0, False,
                            _show_dropped, _show_heartbeat)
    else:
        reader = TapeReader(path, _deserializer(not args.no_unpickle), 0, False)
    # Top-level records for which the reader returns a value.
    yielding = _NOT_VALUES - ({"DROPPED", "HEARTBEAT"} if args.markers else set())
    scanned = 0  # end of the last whole top-level record seen
    try:
        while True:
            ready = 0
            if _file_size(path) > scanned:
                with open(path, "rb") as f:
                    f.seek(scanned)
                    try:
                        for rec in walk_records(f, scanned, strings=False, check_tables=False):
                            if rec.top_level_end:
                                scanned = rec.offset + rec.nbytes
                                if rec.top_level_kind not in yielding:
                                    ready += 1
                    except TapeEndError:
                        pass  # the last record is still being written
                    except TapeFormatError as exc:
                        raise _Failure(f"{path}: {exc}") from None
            for _ in range(ready):
                try:
                    value = reader.next()
                except (RuntimeError, ValueError, OverflowError, RecursionError) as exc:
                    raise _Failure(f"{path}: {type(exc).__name__}: {exc}") from None
                _out(repr(value))
            if ready:
                sys.stdout.flush()
            else:
                time.sleep(args.interval)
    except KeyboardInterrupt:
        return 0
    finally:
        reader.close()


def _follow_stream(args: argparse.Namespace) -> int:
    try:
        for value in iter_values(args.tape, _deserializer(not args.no_unpickle),
                                 on_dropped=_show_dropped if args.markers else None,
                                 on_heartbeat=_show_heartbeat if args.markers else None):
            _out(repr(value))
            sys.stdout.flush()
    except KeyboardInterrupt:
        return 0
    except (RuntimeError, ValueError, OverflowError, RecursionError) as exc:
        raise _Failure(f"{args.tape}: {type(exc).__name__}: {exc}") from None
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Tools for tapes written by the tarnwick stream layer.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def raw_flag(p: argparse.ArgumentParser) -> None:
        p.add_argument("--raw", action="store_true",
                       help="read the file as a raw tape even if it looks like a framed output")

    def value_flags(p: argparse.ArgumentParser) -> None:
        p.add_argument("--no-unpickle", action="store_true",
                       help="show pickled payloads as <PICKLED n bytes> instead of unpickling "
                            "them (unpickle only tapes you trust)")
        p.add_argument("--markers", action="store_true",
                       help="show dropped and heartbeat markers as values")

    p = sub.add_parser("dump", help="list every record with offset, control byte, kind, "
                                    "size and a short value")
    p.add_argument("tape")
    raw_flag(p)
    p.set_defaults(run=cmd_dump)

    p = sub.add_parser("cat", help="print each top-level value on a line")
    p.add_argument("tape")
    raw_flag(p)
    value_flags(p)
    p.set_defaults(run=cmd_cat)

    p = sub.add_parser("stats", help="counts and bytes per record kind, table sizes, values")
    p.add_argument("tape")
    raw_flag(p)
    p.set_defaults(run=cmd_stats)

    p = sub.add_parser("split", help="cut a framed output into one raw tape per process")
    p.add_argument("framed")
    p.add_argument("outdir")
    p.set_defaults(run=cmd_split)

    p = sub.add_parser("follow", help="print values as a growing tape is appended to, "
                                      "until interrupted")
    p.add_argument("tape")
    p.add_argument("--interval", type=float, default=0.2,
                   help="seconds between looks at the file (default 0.2)")
    raw_flag(p)
    value_flags(p)
    p.set_defaults(run=cmd_follow)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except _Failure as exc:
        sys.stdout.flush()
        print(f"{PROG} {args.command}: {exc}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of our output went away (`| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
