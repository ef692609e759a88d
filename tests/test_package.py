"""The pure-Python package tarnwick_stream: re-exports, iter_values on whole and cut
tapes, split_frames on real and damaged framed outputs, and the Recording front door
on real files, /dev/full and a real fork."""
import os
import pickle
import random
import struct
import sys

import pytest

import _tarnwick_stream_debug as native
import tarnwick_stream as tsp
from frames import frame, split_frames as reference_split
from tapes import Tape


def test_reexports_are_the_native_objects_and_types_pickle_by_reference():
    for name in ("Binder", "Binding", "FramedWriter", "ObjectStreamReader", "ObjectWriter",
                 "Persister", "Queue", "TapeReader", "add_bind_support", "thread_id"):
        assert getattr(tsp, name) is getattr(native, name)
    assert tsp.TapeReader.__module__ == "tarnwick_stream"
    assert pickle.loads(pickle.dumps(tsp.Queue)) is native.Queue
    assert issubclass(tsp.TruncatedTapeError, ValueError)
    assert issubclass(tsp.FramingError, ValueError)


# ---- iter_values ----

VALUES = [None, 0, 300, -7, 2**80, "abc", sys.intern("tag"), sys.intern("tag"), "é" * 5,
          b"\x00\x01", [1, [2, (3, None)]], {"k": [sys.intern("tag")]}, (), 1.5, {1, 2}]


def write_values(path, values, **kw):
    """Writes values one at a time; returns the tape's bytes and the offset after each."""
    tape = Tape(path, **kw)
    ends = []
    for v in values:
        tape.write(v)
        ends.append(len(tape.data()))
    tape.writer.close()
    return path.read_bytes(), ends


def test_iter_values_yields_every_value_and_ends_cleanly(tmp_path):
    path = tmp_path / "t.tape"
    write_values(path, VALUES)
    assert list(tsp.iter_values(path)) == VALUES
    assert list(tsp.iter_values(str(path), lambda b: ("P", len(b))))[4] == ("P", len(
        pickle.dumps(2**80)))


def test_iter_values_on_an_empty_tape_yields_nothing(tmp_path):
    path = tmp_path / "empty.tape"
    path.write_bytes(b"")
    assert list(tsp.iter_values(path)) == []


def test_iter_values_cut_at_every_byte(tmp_path):
    """Each prefix of a tape yields exactly the values whose records are complete; a
    cut between values ends cleanly, any other cut raises TruncatedTapeError after
    them, naming where the incomplete value begins."""
    data, ends = write_values(tmp_path / "full.tape", VALUES)
    cut = tmp_path / "cut.tape"
    for length in range(len(data)):
        cut.write_bytes(data[:length])
        complete = sum(1 for e in ends if e <= length)
        got = []
        if length == 0 or length in ends:
            got.extend(tsp.iter_values(cut))
            assert got == VALUES[:complete], length
            continue
        with pytest.raises(tsp.TruncatedTapeError) as info:
            for v in tsp.iter_values(cut):
                got.append(v)
        assert got == VALUES[:complete], length
        assert info.value.offset == (ends[complete - 1] if complete else 0)


def test_iter_values_a_tape_ending_with_definitions_ends_cleanly(tmp_path):
    """Records that yield nothing (an intern definition, a heartbeat without a
    callable) at the end of a tape are whole: the tape ends cleanly after them; cut
    inside them, it is truncated."""
    path = tmp_path / "defs.tape"
    tape = Tape(path)
    tape.write(1)
    tape.p.intern(2.5)                # 5D + pickled payload, no value of its own
    tape.p.write_heartbeat()
    tape.p.write_object({"beat": 1})  # the heartbeat's payload
    data = tape.data()
    tape.writer.close()
    assert list(tsp.iter_values(path)) == [1]
    assert list(tsp.iter_values(path, on_heartbeat=lambda p: ("hb", p))) == [1, ("hb", {"beat": 1})]
    path.write_bytes(data[:-1])
    got = []
    with pytest.raises(tsp.TruncatedTapeError):
        for v in tsp.iter_values(path):
            got.append(v)
    assert got == [1]


def test_iter_values_passes_decoding_errors_and_start_offset(tmp_path):
    data, ends = write_values(tmp_path / "t.tape", [1, "two", [3]])
    assert list(tsp.iter_values(tmp_path / "t.tape", start_offset=ends[0])) == ["two", [3]]
    bad = tmp_path / "bad.tape"
    bad.write_bytes(data + b"\x0e")  # low nibble 14: no record
    got = []
    with pytest.raises(RuntimeError, match="unknown sized type"):
        for v in tsp.iter_values(bad):
            got.append(v)
    assert got == [1, "two", [3]]


def test_iter_values_reads_a_named_pipe_to_its_end(tmp_path):
    data, _ = write_values(tmp_path / "t.tape", [1, "x", [2]])
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    pid = os.fork()
    if pid == 0:  # the writer: the whole tape, then close
        try:
            with open(fifo, "wb") as f:
                f.write(data)
        finally:
            os._exit(0)
    try:
        assert list(tsp.iter_values(fifo)) == [1, "x", [2]]
    finally:
        os.waitpid(pid, 0)


# ---- split_frames ----

def frames_of(streams, rng, max_len=65530):
    """A framed output interleaving the given {pid: bytes} streams in frames of random
    length (cut anywhere, inside records too)."""
    pos = {pid: 0 for pid in streams}
    out = bytearray()
    while any(pos[p] < len(s) for p, s in streams.items()):
        pid = rng.choice([p for p, s in streams.items() if pos[p] < len(s)])
        n = min(rng.randint(1, max_len), len(streams[pid]) - pos[pid])
        out += frame(pid, streams[pid][pos[pid]:pos[pid] + n])
        pos[pid] += n
    return bytes(out)


@pytest.mark.parametrize("max_len", [7, 4090, 65530])
def test_split_frames_gives_each_process_its_stream(tmp_path, max_len):
    rng = random.Random(max_len)
    streams = {101: rng.randbytes(3_000_000), 4194304: rng.randbytes(20_000),
               7: rng.randbytes(1)}
    if max_len == 7:
        streams = {p: s[:200_000] for p, s in streams.items()}
    framed = tmp_path / "framed.out"
    framed.write_bytes(frames_of(streams, rng, max_len))
    expected, order = reference_split(framed.read_bytes())
    got = tsp.split_frames(framed, tmp_path / "out")
    assert list(got) == order
    for pid, path in got.items():
        assert path == tmp_path / "out" / f"{pid}.tape"
        assert path.read_bytes() == expected[pid]
    assert sorted(os.listdir(tmp_path / "out")) == sorted(f"{p}.tape" for p in order)
    assert tsp.frame_pids(framed) == order


@pytest.mark.parametrize("damage, message", [
    (lambda d: d[:-1], "announces"),                       # last payload cut short
    (lambda d: d + b"\x01\x00\x00", "inside a frame header"),
    (lambda d: d + struct.pack("<IH", 5, 0), "announces 0 payload bytes"),
    (lambda d: d + struct.pack("<IH", 0, 3) + b"abc", "process id 0"),
    (lambda d: d + struct.pack("<IH", 5, 65531) + bytes(65531), "announces 65531"),
])
def test_split_frames_refuses_headers_that_do_not_chain_to_the_end(tmp_path, damage, message):
    rng = random.Random(1)
    good = frames_of({10: rng.randbytes(2_500_000), 11: rng.randbytes(1000)}, rng)
    framed = tmp_path / "framed.out"
    framed.write_bytes(damage(good))
    outdir = tmp_path / "out"
    with pytest.raises(tsp.FramingError, match=message):
        tsp.split_frames(framed, outdir)
    assert os.listdir(outdir) == []  # nothing half-written is left behind
    assert tsp.frame_pids(framed) is None


def test_a_raw_tape_is_not_taken_for_a_framed_output(tmp_path):
    data, _ = write_values(tmp_path / "t.tape", VALUES)
    assert tsp.frame_pids(tmp_path / "t.tape") is None
    with pytest.raises(tsp.FramingError):
        tsp.split_frames(tmp_path / "t.tape", tmp_path / "out")


# ---- Recording ----

def test_recording_writes_every_value_and_closes_in_order(tmp_path):
    path = tmp_path / "rec.tape"
    with tsp.Recording(path, pickle.dumps, queue_capacity=16) as rec:
        for i in range(500):
            rec(i, f"s{i}", [i, {"k": sys.intern("tag")}])
        rec.heartbeat({"n": 1})
    assert rec.closed
    got = list(tsp.iter_values(path, on_heartbeat=lambda p: ("hb", p)))
    expected = [v for i in range(500) for v in (i, f"s{i}", [i, {"k": "tag"}])]
    assert got == expected + [("hb", {"n": 1})]
    with pytest.raises(ValueError, match="closed"):
        rec(1)
    rec.close()  # a second close does nothing


def test_recording_on_dev_full_raises_oserror_at_exit():
    reports = []
    with pytest.raises(OSError) as info:
        with tsp.Recording("/dev/full", pickle.dumps, on_target_error=reports.append) as rec:
            rec("never stored", [1, 2, 3])
    assert info.value.errno == 28  # ENOSPC
    assert info.value.filename == "/dev/full"
    assert reports and "No space left on device" in reports[0]


class Unpicklable:
    def __reduce__(self):
        raise ValueError("refused")


def test_recording_a_value_that_cannot_be_written_drops_it_and_goes_on(tmp_path):
    path = tmp_path / "drops.tape"
    reports = []
    with tsp.Recording(path, pickle.dumps, on_target_error=reports.append) as rec:
        rec(1, Unpicklable(), 2)
    assert rec.queue.dropped_values == 1 and rec.queue.last_target_error is None
    assert list(tsp.iter_values(path)) == [1, 2]
    dropped = list(tsp.iter_values(path, on_dropped=lambda p: ("dropped", p)))
    assert dropped[0] == 1 and dropped[1][0] == "dropped" and dropped[2] == 2
    assert len(reports) == 1 and "refused" in reports[0]


def test_recording_failure_rides_along_an_exception_of_the_block():
    with pytest.raises(KeyError) as info:
        with tsp.Recording("/dev/full", pickle.dumps) as rec:
            rec(1)
            raise KeyError("the block's own")
    assert any("No space left on device" in note for note in info.value.__notes__)


def test_recording_bad_arguments_leave_nothing_running(tmp_path):
    with pytest.raises(ValueError, match="queue_capacity"):
        tsp.Recording(tmp_path / "x.tape", pickle.dumps, queue_capacity=0)
    with pytest.raises(TypeError):
        tsp.Recording(tmp_path / "x.tape", pickle.dumps, intern_serializer=5)


def test_package_passes_strict_type_checking(tmp_path):
    """The package ships py.typed and is fully annotated: mypy --strict accepts it."""
    import subprocess
    import tarnwick_stream
    pkg = os.path.dirname(tarnwick_stream.__file__)
    assert os.path.exists(os.path.join(pkg, "py.typed"))
    res = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                          str(tmp_path / "cache"), "--config-file",
                          os.path.join(os.path.dirname(__file__), "..", "pyproject.toml"),
                          "-p", "tarnwick_stream"],
                         capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr


def test_frame_pids_of_a_growing_framed_output(tmp_path):
    """A framed output still being written may end inside its last frame: counted as
    framed when two whole frames precede it and the caller says the file grows."""
    framed = tmp_path / "growing.out"
    whole = struct.pack("<IH", 300, 2) + b"\x21\x16" + struct.pack("<IH", 301, 1) + b"\x06"
    framed.write_bytes(whole + struct.pack("<IH", 300, 5) + b"\x26")
    assert tsp.frame_pids(framed) is None
    assert tsp.frame_pids(framed, growing=True) == [300, 301]
    framed.write_bytes(whole[:9] + struct.pack("<IH", 301, 5))  # one whole frame only
    assert tsp.frame_pids(framed, growing=True) is None
