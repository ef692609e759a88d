"""Test-only helpers for framed outputs: build a frame, cut an output into its frames, and
into the record streams of its processes."""
import struct

HEADER = struct.Struct("<IH")  # process id, payload length
MAX_PAYLOAD = 65530


def frame(pid, payload):
    """One frame carrying `payload` for process `pid`."""
    return HEADER.pack(pid, len(payload)) + payload


def frames_in(data):
    """The frames of a framed output, as (pid, payload) pairs in order."""
    frames, pos = [], 0
    while pos < len(data):
        assert pos + HEADER.size <= len(data), "truncated frame header"
        pid, length = HEADER.unpack_from(data, pos)
        assert 1 <= length <= MAX_PAYLOAD, length
        pos += HEADER.size
        assert pos + length <= len(data), "truncated frame payload"
        frames.append((pid, bytes(data[pos:pos + length])))
        pos += length
    return frames


def split_frames(data):
    """Returns ({pid: concatenated payloads}, pids in order of first appearance)."""
    streams = {}
    for pid, payload in frames_in(data):
        streams.setdefault(pid, bytearray()).extend(payload)
    return {pid: bytes(b) for pid, b in streams.items()}, list(streams)
