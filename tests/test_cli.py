"""The tape tools' command line, run as a real program: `python -m tarnwick_stream` and
the `tarnwick-stream` script, on real tapes, framed outputs and a growing file."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarnwick_stream as tsp
from frames import frame
from tapes import Tape

SCRIPT = Path(sys.executable).parent / "tarnwick-stream"


def run(*args, script=False, **kw):
    cmd = [str(SCRIPT)] if script else [sys.executable, "-m", "tarnwick_stream"]
    return subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, **kw)


class Thing:
    """A value with no native encoding: it travels pickled."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Thing) and other.n == self.n

    def __repr__(self):
        return f"Thing({self.n})"


@pytest.fixture
def tape(tmp_path):
    t = Tape(tmp_path / "t.tape")
    t.write(7, sys.intern("name"), [1, sys.intern("name"), {"k": None}], -3, b"xy", 2.5)
    t.p.write_heartbeat()
    t.write({"beat": 1})
    t.write((2**70,))
    t.data()
    t.writer.close()
    return Path(t.path)


def test_dump_lists_every_record_with_offset_control_kind_and_value(tape):
    res = run("dump", tape)
    assert res.returncode == 0 and res.stderr == ""
    rows = [line.split() for line in res.stdout.splitlines()]
    assert [(r[0], r[1], r[2]) for r in rows[:8]] == [
        ("0:", "76", "UINT"), ("1:", "44", "STR"), ("6:", "31", "LIST"), ("7:", "16", "UINT"),
        ("8:", "0c", "STR_REF"), ("9:", "12", "DICT"), ("10:", "14", "STR"), ("12:", "0d", "NONE")]
    assert rows[0][-1] == "7" and rows[1][-1] == "'name'"
    assert rows[4][-2:] == ["#0", "'name'"]  # the reference shows the text it stands for
    kinds = [r[2] for r in rows]
    assert kinds[8:] == ["INT64", "BYTES", "PICKLED", "HEARTBEAT", "DICT", "STR", "UINT",
                         "TUPLE", "PICKLED"]
    # Nested records are indented under their container.
    line = res.stdout.splitlines()[3]
    assert line.index("UINT") == res.stdout.splitlines()[2].index("LIST") + 2


TAPE_SIZE = 82


@pytest.mark.parametrize("bad, what", [
    (b"\x0e\x06", "unknown sized type 14"),
    (b"\x1d\x06", "THREAD_ENTER"),
    (b"\x3c\x06", "unknown string index 3"),
    (b"\x0b\x06", "unknown intern index 0"),
    (b"\x21\x16", "ends inside a LIST"),
    (b"\x34ab", "ends inside a STR"),
])
def test_dump_stops_at_the_first_invalid_byte(tape, bad, what):
    data = tape.read_bytes()
    assert len(data) == TAPE_SIZE
    tape.write_bytes(data + bad)
    res = run("dump", tape)
    assert res.returncode == 1
    assert f"byte {TAPE_SIZE}" in res.stderr and what in res.stderr
    # Every record before it is listed; only the records of the bad one come after.
    rows = [line.split() for line in res.stdout.splitlines()]
    last = [r[2] for r in rows if int(r[0][:-1]) < TAPE_SIZE][-1]
    assert last == "PICKLED" and len(rows) >= 17


def test_cat_prints_one_value_per_line(tmp_path):
    t = Tape(tmp_path / "c.tape")
    t.write(1, "two", [Thing(3)], {"k": (None, b"b")})
    t.data()
    res = run("cat", t.path, cwd=os.path.dirname(__file__))
    assert res.returncode == 0, res.stderr
    # Thing is importable in the child only as test_cli.Thing: pickled by this module's name.
    assert res.stdout.splitlines()[:2] == ["1", "'two'"]
    assert res.stdout.splitlines()[3] == "{'k': (None, b'b')}"
    raw = run("cat", "--no-unpickle", t.path)
    assert raw.stdout.splitlines()[2].startswith("[<PICKLED ")


def test_cat_markers_and_truncation(tape):
    res = run("cat", "--markers", tape)
    assert res.stdout.splitlines() == [
        "7", "'name'", "[1, 'name', {'k': None}]", "-3", "b'xy'", "2.5",
        "<HEARTBEAT {'beat': 1}>", "(1180591620717411303424,)"]
    data = tape.read_bytes()
    tape.write_bytes(data[:-2])
    cut = run("cat", tape)
    assert cut.returncode == 1
    assert cut.stdout.splitlines() == ["7", "'name'", "[1, 'name', {'k': None}]", "-3", "b'xy'",
                                       "2.5"]
    assert "ends inside a record" in cut.stderr and f"byte {TAPE_SIZE - 26}" in cut.stderr


def test_stats_counts_records_bytes_tables_and_values(tape):
    res = run("stats", tape, script=True)
    assert res.returncode == 0, res.stderr
    out = res.stdout
    assert f"bytes: {TAPE_SIZE}" in out and "streams: 1" in out
    assert "top-level values: 7" in out
    assert "markers (dropped, heartbeat): 1" in out
    assert "string table: 3 entries" in out
    table = {r.split()[0]: (int(r.split()[1]), int(r.split()[2]))
             for r in out.splitlines()[out.splitlines().index(next(
                 line for line in out.splitlines() if line.startswith("kind"))) + 1:]}
    assert table["UINT"] == (3, 3) and table["STR"] == (3, 12) and table["PICKLED"] == (2, 48)
    assert table["HEARTBEAT"] == (1, 1) and table["INT64"] == (1, 9)
    assert sum(b for _, b in table.values()) == TAPE_SIZE


def write_framed(path, pids_payloads):
    path.write_bytes(b"".join(frame(pid, payload) for pid, payload in pids_payloads))


@pytest.mark.parametrize("command", ["dump", "cat", "stats", "follow"])
def test_commands_recognise_a_framed_output(tmp_path, command):
    framed = tmp_path / "framed.out"
    write_framed(framed, [(4242, b"\x21\x16"), (4243, b"\x06"), (4242, b"\x26")])
    res = run(command, framed)
    assert res.returncode == 1
    assert res.stdout == ""
    assert "framed output" in res.stderr and "4242, 4243" in res.stderr
    assert f"split {framed}" in res.stderr


def test_split_command_writes_one_tape_per_process(tmp_path):
    framed = tmp_path / "framed.out"
    write_framed(framed, [(4242, b"\x21\x16"), (4243, b"\x06"), (4242, b"\x26")])
    res = run("split", framed, tmp_path / "out")
    assert res.returncode == 0, res.stderr
    assert [line.split("\t")[:2] for line in res.stdout.splitlines()] == [["4242", "3"],
                                                                         ["4243", "1"]]
    assert list(tsp.iter_values(tmp_path / "out" / "4242.tape")) == [[1, 2]]
    bad = run("split", tmp_path / "out" / "4242.tape", tmp_path / "out2")
    assert bad.returncode == 1 and "frame" in bad.stderr and bad.stdout == ""


def read_rest(proc, timeout=60):
    """The rest of a child's output once it ends, read through the same buffered
    streams as lines read before (what follows them may sit in their buffers; a
    communicate() would miss it); the child is killed if it does not end in time."""
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    try:
        with proc.stdout, proc.stderr:
            out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait()
    finally:
        killer.cancel()
    return out, err


def test_follow_prints_values_as_the_tape_grows(tmp_path):
    path = tmp_path / "grow.tape"
    t = Tape(path)
    t.write("first")
    t.data()
    proc = subprocess.Popen([sys.executable, "-m", "tarnwick_stream", "follow", "--interval",
                             "0.05", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline() == "'first'\n"
        # A value whose bytes arrive in pieces is printed once it is whole.
        t.write([sys.intern("grown"), sys.intern("grown"), list(range(300))])
        t.p.flush()
        data = path.read_bytes()
        head, tail = data[:len(data) - 200], data[len(data) - 200:]
        path.write_bytes(head)
        time.sleep(0.3)
        with open(path, "ab") as f:
            f.write(tail)
        assert proc.stdout.readline() == repr(["grown", "grown", list(range(300))]) + "\n"
        t.p.intern(1.25)  # a definition alone prints nothing
        t.write(sys.intern("grown"), 5)
        t.p.flush()
        assert proc.stdout.readline() == "'grown'\n"
        assert proc.stdout.readline() == "5\n"
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = read_rest(proc)
    assert proc.returncode == 0, err
    assert out == "" and err == ""


def test_dump_and_stats_show_each_stream_of_an_appended_tape(tmp_path):
    path = tmp_path / "two.tape"
    for word in ("foo", "bar"):
        t = Tape(path)
        t.write(sys.intern(word), sys.intern(word))
        t.data()
        t.writer.close()
    dump = run("dump", path)
    assert [line.split()[2:] for line in dump.stdout.splitlines()] == [
        ["STR", "size=3", "'foo'"], ["STR_REF", "#0", "'foo'"], ["STREAM_START"],
        ["STR", "size=3", "'bar'"], ["STR_REF", "#0", "'bar'"]]
    stats = run("stats", path)
    assert "streams: 2" in stats.stdout and "top-level values: 4" in stats.stdout
    assert "string table: 1 entries" in stats.stdout
    assert run("cat", path).stdout.splitlines() == ["'foo'", "'foo'", "'bar'", "'bar'"]


def test_follow_reads_a_named_pipe_until_its_writers_close(tmp_path):
    data_path = tmp_path / "t.tape"
    t = Tape(data_path)
    t.write("one", [sys.intern("two"), sys.intern("two")], 3)
    data = t.data()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-m", "tarnwick_stream", "follow", str(fifo)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with open(fifo, "wb", buffering=0) as w:
            w.write(data[:7])  # 'one' and part of the list
            assert proc.stdout.readline() == "'one'\n"
            w.write(data[7:])
            assert proc.stdout.readline() == "['two', 'two']\n"
        out, err = read_rest(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out == "3\n" and err == ""
