"""The record layer of a tape, seen from Python: control bytes, kind names and a
walker that lists the records of a raw tape with their offsets without building the
values (the native readers build values)."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import BinaryIO, Final, Iterator

# Sized records: the low nibble of the control byte.
BYTES: Final = 0
LIST: Final = 1
DICT: Final = 2
TUPLE: Final = 3
STR: Final = 4
PICKLED: Final = 5
UINT: Final = 6
BIGINT: Final = 7
SET: Final = 8
FROZENSET: Final = 9
BINDING: Final = 10
INTERN: Final = 11
STR_REF: Final = 12
FIXED_SIZE: Final = 13

# Fixed-size records: the high nibble under a low nibble of 13.
NONE: Final = 0
THREAD_ENTER: Final = 1
THREAD_EXIT: Final = 2
FLOAT: Final = 3
INT64: Final = 4
INTERN_INLINE: Final = 5
CHECKSUM: Final = 6
DROPPED: Final = 7
HEARTBEAT: Final = 8
SERIALIZE_ERROR: Final = 9
STREAM_START: Final = 10

SIZED_NAMES: Final = ("BYTES", "LIST", "DICT", "TUPLE", "STR", "PICKLED", "UINT", "BIGINT",
                      "SET", "FROZENSET", "BINDING", "INTERN", "STR_REF")
FIXED_NAMES: Final = ("NONE", "THREAD_ENTER", "THREAD_EXIT", "FLOAT", "INT64",
                      "INTERN_INLINE", "CHECKSUM", "DROPPED", "HEARTBEAT", "SERIALIZE_ERROR",
                      "STREAM_START")

# Bytes of the size field by the high nibble of a sized control (0 for inline sizes).
_SIZE_WIDTH: Final = (0,) * 12 + (1, 2, 4, 8)
_MAX_INTERN_INDEX: Final = 2**31 - 1

# Records that carry one complete record as their payload, and how it counts: the
# payload of a definition or a marker is not a value of the enclosing level, the
# payload of a SERIALIZE_ERROR record is.
_PREFIX_RECORDS: Final = frozenset({INTERN_INLINE, DROPPED, HEARTBEAT})


def kind_name(control: int) -> str:
    """The name of the record kind a control byte begins, or a description of the byte
    when it begins none."""
    low, high = control & 15, control >> 4
    if low == FIXED_SIZE:
        return FIXED_NAMES[high] if high < len(FIXED_NAMES) else f"FIXED_{high}"
    return SIZED_NAMES[low] if low < len(SIZED_NAMES) else f"SIZED_{low}"


class TapeFormatError(ValueError):
    """A byte that begins no valid record, or a reference to a table entry that does
    not exist, at `offset`."""

    def __init__(self, offset: int, message: str) -> None:
        super().__init__(f"invalid record at byte {offset}: {message}")
        self.offset = offset


class TapeEndError(ValueError):
    """The tape ends inside a record that begins at `offset`."""

    def __init__(self, offset: int, kind: str, missing: int) -> None:
        super().__init__(
            f"tape ends inside a {kind} record that begins at byte {offset} "
            f"({missing} more byte{'s' if missing != 1 else ''} needed)")
        self.offset = offset
        self.kind = kind
        self.missing = missing


@dataclass(frozen=True, slots=True)
class Record:
    """One record: where it begins, its control byte, kind name, nesting depth, the
    bytes of its own header and payload (not those of the records nested in it), its
    size field (element count, byte count or value; None for fixed-size records) and a
    short text of its value."""

    offset: int
    control: int
    kind: str
    depth: int
    nbytes: int
    size: int | None
    text: str
    top_level_end: bool  # the record completes a top-level record
    top_level_kind: str  # kind of the top-level record it belongs to


class _Source:
    """Buffered reads from a binary stream, counting the absolute offset."""

    def __init__(self, stream: BinaryIO, offset: int) -> None:
        self._stream = stream
        self._buf = b""
        self._pos = 0
        self.offset = offset

    def _fill(self, n: int) -> bool:
        have = len(self._buf) - self._pos
        while have < n:
            chunk = self._stream.read(max(1 << 16, n - have))
            if not chunk:
                return False
            self._buf = self._buf[self._pos:] + chunk
            self._pos = 0
            have = len(self._buf)
        return True

    def available(self, n: int) -> int:
        """How many of the next n bytes exist (reading ahead as needed)."""
        self._fill(n)
        return min(n, len(self._buf) - self._pos)

    def take(self, n: int) -> bytes:
        """The next n bytes; the caller checked that they exist."""
        self._fill(n)
        data = self._buf[self._pos:self._pos + n]
        self._pos += n
        self.offset += n
        return data

    def skip(self, n: int) -> int:
        """Skips up to n bytes without keeping them; returns how many were skipped."""
        done = 0
        while done < n:
            have = len(self._buf) - self._pos
            if have == 0:
                if not self._fill(1):
                    break
                continue
            step = min(have, n - done)
            self._pos += step
            done += step
        self.offset += done
        return done


class _Frame:
    """An open record on the walker's stack: how many elements it still expects."""

    __slots__ = ("remaining", "counts", "defines")

    def __init__(self, remaining: int, counts: bool, defines: bool = False) -> None:
        self.remaining = remaining
        self.counts = counts    # completing it completes one element of its parent
        self.defines = defines  # an intern definition: takes an index when complete


# Payloads up to this size are read to show their start; larger ones are skipped.
_SHOWN_PAYLOAD: Final = 4096


def walk_records(stream: BinaryIO, offset: int = 0, *, strings: bool = True,
                 check_tables: bool = True) -> Iterator[Record]:
    """Yields every record of a raw tape read from `stream`, whose first byte lies at
    `offset` and begins a record. Raises TapeFormatError at the first byte that begins
    no valid record (or, with `check_tables`, a reference to a string or intern index
    that no record defined), and TapeEndError when the stream ends inside a record.
    With `strings`, string references show the text they stand for (the walker then
    keeps the start of every string it met)."""
    src = _Source(stream, offset)
    stack: list[_Frame] = []
    string_texts: list[str] = []
    string_count = 0
    intern_count = 0
    top_start = offset
    top_kind = ""

    def need(n: int) -> None:
        have = src.available(n)
        if have < n:
            raise TapeEndError(top_start, top_kind, n - have)

    while True:
        start = src.offset
        if src.available(1) == 0:
            if stack:
                raise TapeEndError(top_start, top_kind, 1)
            return
        control = src.take(1)[0]
        low, high = control & 15, control >> 4
        depth = len(stack)
        kind = kind_name(control)
        if depth == 0:
            top_start, top_kind = start, kind
        size: int | None = None
        text = ""
        element = True  # the record is an element of the level it stands on
        opens: _Frame | None = None
        if low == FIXED_SIZE:
            if high == NONE:
                text = "None"
            elif high == FLOAT:
                need(8)
                text = repr(struct.unpack("<d", src.take(8))[0])
            elif high == INT64:
                need(8)
                text = str(int.from_bytes(src.take(8), "little", signed=True))
            elif high in _PREFIX_RECORDS:
                element = False
                opens = _Frame(1, False, high == INTERN_INLINE)
            elif high == SERIALIZE_ERROR:
                opens = _Frame(1, True)
            elif high == STREAM_START:
                element = False
                string_texts.clear()
                string_count = intern_count = 0
            else:
                raise TapeFormatError(
                    start, f"control byte 0x{control:02X} begins no record ({kind})")
        elif low > STR_REF:
            raise TapeFormatError(
                start, f"control byte 0x{control:02X} has unknown sized type {low}")
        else:
            width = _SIZE_WIDTH[high]
            if width:
                need(width)
                size = int.from_bytes(src.take(width), "little")
            else:
                size = high
            if low in (STR, BIGINT) or (low in (BYTES, PICKLED) and size <= _SHOWN_PAYLOAD):
                need(size)
                data = src.take(size)
                if low == STR:
                    try:
                        decoded = data.decode("utf-8")
                    except UnicodeDecodeError as exc:
                        raise TapeFormatError(
                            start, f"STR record holds invalid UTF-8 ({exc.reason})") from None
                    short = decoded if len(decoded) <= 40 else decoded[:40] + "..."
                    if strings:
                        string_texts.append(short)
                    string_count += 1
                    text = repr(short)
                elif low == BIGINT:
                    text = str(int.from_bytes(data, "big", signed=True)) if size else "0"
                else:
                    text = repr(data[:40]) + ("..." if size > 40 else "")
            elif low in (BYTES, PICKLED):
                head = src.take(min(src.available(40), 40))
                skipped = src.skip(size - len(head))
                if len(head) + skipped < size:
                    raise TapeEndError(top_start, top_kind, size - len(head) - skipped)
                text = repr(head) + "..."
            elif low in (LIST, TUPLE, SET, FROZENSET):
                if size:
                    opens = _Frame(size, True)
            elif low == DICT:
                if size:
                    opens = _Frame(2 * size, True)
            elif low == UINT:
                text = str(size)
            elif low == BINDING:
                text = f"Binding({size})"
            elif low == INTERN:
                if size > _MAX_INTERN_INDEX:
                    raise TapeFormatError(start, f"intern index {size} is out of range")
                if check_tables and size >= intern_count:
                    raise TapeFormatError(start, f"unknown intern index {size}")
                text = f"#{size}"
            else:  # STR_REF
                if check_tables and size >= string_count:
                    raise TapeFormatError(start, f"unknown string index {size}")
                text = (f"#{size} {string_texts[size]!r}" if strings and size < len(string_texts)
                        else f"#{size}")
        nbytes = src.offset - start
        if opens is not None:
            stack.append(opens)
            yield Record(start, control, kind, depth, nbytes, size, text, False, top_kind)
            continue
        # The record is complete, and may complete the records that enclose it.
        completes = element
        while stack and completes:
            frame = stack[-1]
            frame.remaining -= 1
            if frame.remaining:
                break
            stack.pop()
            if frame.defines:
                intern_count += 1
            completes = frame.counts
        yield Record(start, control, kind, depth, nbytes, size, text, not stack, top_kind)
