"""The frame layer: recognising a framed output and cutting it into one raw tape per
process. A frame is a 6-byte header (process id: 4 bytes, payload length: 2 bytes,
both little-endian) followed by that many payload bytes."""
from __future__ import annotations

import io
import os
import struct
from pathlib import Path
from typing import BinaryIO, Callable, Final

FRAME_HEADER_SIZE: Final = 6
MAX_PAYLOAD: Final = 65536 - FRAME_HEADER_SIZE
# Linux never hands out process ids above this (PID_MAX_LIMIT).
_MAX_PID: Final = 1 << 22
_HEADER: Final = struct.Struct("<IH")
_CHUNK: Final = 1 << 20
# Output files kept open at once; more processes than this are reopened for appending.
_MAX_OPEN: Final = 64
_OUT_BUFFER: Final = 1 << 18


class FramingError(ValueError):
    """A file whose frame headers do not chain exactly to its end."""


def _check_header(path: str | os.PathLike[str], offset: int, pid: int, length: int) -> None:
    if pid == 0:
        raise FramingError(f"{os.fspath(path)}: the frame header at byte {offset} names "
                           f"process id 0: not a framed output")
    if not 1 <= length <= MAX_PAYLOAD:
        raise FramingError(f"{os.fspath(path)}: the frame header at byte {offset} announces "
                           f"{length} payload bytes (1 to {MAX_PAYLOAD} are valid): not a "
                           f"framed output")


def frame_pids(path: str | os.PathLike[str], *, growing: bool = False) -> list[int] | None:
    """The process ids of a file whose frame headers chain exactly to its end, in order
    of first appearance; None when the file is not such a file (or is not a regular
    file, or is empty). Reads only the headers. With `growing` (a file still being
    written), the last frame may be incomplete when at least two whole frames precede
    it."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not (st.st_mode & 0o170000 == 0o100000) or st.st_size == 0:
        return None
    pids: dict[int, None] = {}
    offset, count = 0, 0
    with open(path, "rb", buffering=0) as f:
        while offset < st.st_size:
            f.seek(offset)
            header = f.read(FRAME_HEADER_SIZE)
            if len(header) < FRAME_HEADER_SIZE:
                return list(pids) if growing and count >= 2 else None
            pid, length = _HEADER.unpack(header)
            if pid == 0 or pid > _MAX_PID or not 1 <= length <= MAX_PAYLOAD:
                return None
            offset += FRAME_HEADER_SIZE + length
            pids.setdefault(pid)
            if offset > st.st_size:
                return list(pids) if growing and count >= 2 else None
            count += 1
    return list(pids)


class _Outputs:
    """One output file per process id, at most _MAX_OPEN of them open at a time."""

    def __init__(self, outdir: Path) -> None:
        self.outdir = outdir
        self.paths: dict[int, Path] = {}
        self._open: dict[int, BinaryIO] = {}

    def partial(self, pid: int) -> Path:
        return self.outdir / f".{pid}.tape.partial"

    def file(self, pid: int) -> BinaryIO:
        f = self._open.get(pid)
        if f is not None:
            return f
        if len(self._open) >= _MAX_OPEN:
            oldest = next(iter(self._open))
            self._open.pop(oldest).close()
        if pid in self.paths:
            f = open(self.partial(pid), "ab", buffering=_OUT_BUFFER)
        else:
            f = open(self.partial(pid), "wb", buffering=_OUT_BUFFER)
            self.paths[pid] = self.outdir / f"{pid}.tape"
        self._open[pid] = f
        return f

    def close(self) -> None:
        while self._open:
            self._open.popitem()[1].close()

    def discard(self) -> None:
        for f in self._open.values():
            f.close()
        self._open.clear()
        for pid in self.paths:
            try:
                os.unlink(self.partial(pid))
            except FileNotFoundError:
                pass

    def publish(self) -> None:
        for pid, final in self.paths.items():
            os.replace(self.partial(pid), final)


def split_frames(path: str | os.PathLike[str], outdir: str | os.PathLike[str], *,
                 progress: Callable[[int, int], None] | None = None) -> dict[int, Path]:
    """Cuts the framed output at `path` into one raw tape per process id, written as
    `<outdir>/<pid>.tape` (the directory is created when missing; tapes of the same
    name are replaced). Returns {pid: path}, in order of each process's first frame.

    Reads the file in fixed-size chunks, so memory does not grow with its size. A file
    whose frame headers do not chain exactly to its end raises FramingError (a
    ValueError), and then no output file is left behind. `progress`, when given, is
    called now and then with the bytes done and the file's size."""
    out = Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    outputs = _Outputs(out)
    try:
        with open(path, "rb", buffering=0) as f:
            total = os.fstat(f.fileno()).st_size
            _copy_frames(path, f, outputs, total, progress)
        outputs.close()
        outputs.publish()
    except BaseException:
        outputs.discard()
        raise
    return dict(outputs.paths)


def _copy_frames(path: str | os.PathLike[str], f: io.FileIO, outputs: _Outputs, total: int,
                 progress: Callable[[int, int], None] | None) -> None:
    buf = bytearray(_CHUNK + MAX_PAYLOAD + FRAME_HEADER_SIZE)
    view = memoryview(buf)
    have = 0        # bytes in buf
    pos = 0         # next unparsed byte in buf
    base = 0        # file offset of buf[0]
    eof = False
    unpack = _HEADER.unpack_from
    last_pid = -1
    last_file: BinaryIO | None = None
    reported = 0
    while True:
        # Parse every whole frame in the buffer.
        while have - pos >= FRAME_HEADER_SIZE:
            pid, length = unpack(buf, pos)
            if pid == 0 or not 1 <= length <= MAX_PAYLOAD:
                _check_header(path, base + pos, pid, length)
            end = pos + FRAME_HEADER_SIZE + length
            if end > have:
                break
            if pid != last_pid:
                last_file = outputs.file(pid)
                last_pid = pid
            assert last_file is not None
            last_file.write(view[pos + FRAME_HEADER_SIZE:end])
            pos = end
        if eof:
            break
        # Keep the unparsed tail, then read more behind it.
        tail = have - pos
        if tail:
            buf[:tail] = bytes(view[pos:have])  # a copy: the ranges may overlap
        base += pos
        pos, have = 0, tail
        n = f.readinto(view[have:have + _CHUNK])
        if not n:
            eof = True
        else:
            have += n
        if progress is not None and base - reported >= 64 * _CHUNK:
            reported = base
            progress(base, total)
    left = have - pos
    if left:
        offset = base + pos
        if left < FRAME_HEADER_SIZE:
            raise FramingError(f"{os.fspath(path)}: the file ends inside a frame header at "
                               f"byte {offset} ({left} of {FRAME_HEADER_SIZE} bytes): not a "
                               f"framed output, or a cut one")
        pid, length = unpack(buf, pos)
        raise FramingError(f"{os.fspath(path)}: the frame at byte {offset} announces {length} "
                           f"payload bytes but only {left - FRAME_HEADER_SIZE} remain: not a "
                           f"framed output, or a cut one")
    if progress is not None:
        progress(base + pos, total)
