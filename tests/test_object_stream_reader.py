"""ObjectStreamReader: where it differs from TapeReader (top-level markers, nested
heartbeats, no sets, counting, trace lines, the stub factory) and its own states."""

import functools
import gc
import weakref

import pytest

from _tarnwick_stream_debug import ObjectStreamReader
from readers import SHORT_READ, drain, pickled, reader_on
from tape_bytes import FROZENSET, INTERN, SET, header, text


@pytest.fixture
def path(tmp_path):
    return tmp_path / "tape.bin"


make = functools.partial(reader_on, "stream")


def test_the_stub_factory_is_required_and_never_called(path):
    path.write_bytes(b"\x15z" + b"\x5d\x56\x0b")
    with pytest.raises(TypeError):
        ObjectStreamReader(str(path), pickled, 0, False)
    calls = []
    r = ObjectStreamReader(str(path), pickled, lambda *a: calls.append(a), 0, False)
    assert r() == ("P", b"z") and r() == 5
    assert calls == []
    assert not hasattr(r, "next")
    with pytest.raises(TypeError):
        iter(r)


@pytest.mark.parametrize("record_type", [SET, FROZENSET])
def test_sets_are_rejected(path, record_type):
    r = make(path, header(record_type, 1) + b"\x06")
    with pytest.raises(RuntimeError, match=f"^unknown sized type: {record_type}$"):
        r()


@pytest.mark.parametrize("with_callable", [False, True])
def test_top_level_markers_are_counted_once(path, with_callable):
    kw = {"on_heartbeat": lambda p: ("H", p), "on_dropped": lambda p: ("D", p)} if with_callable else {}
    r = make(path, b"\x8d\x02" + b"\x7d\x16" + b"\x56", **kw)
    if with_callable:
        assert (r(), r(), r()) == (("H", {}), ("D", 1), 5)
    else:
        assert r() == 5
    assert r.messages_read == 3


def test_a_long_run_of_markers_is_skipped_without_recursion(path):
    r = make(path, b"\x8d\x0d" * 10**6 + b"\x56")
    assert r() == 5
    assert r.messages_read == 10**6 + 1


@pytest.mark.parametrize("on_heartbeat,element", [(None, None), (lambda: "beat", "beat")])
def test_a_nested_heartbeat_reads_its_payload_as_the_next_element(path, on_heartbeat, element):
    kw = {} if on_heartbeat is None else {"on_heartbeat": on_heartbeat}
    r = make(path, b"\x21\x8d\x02\x56", **kw)
    assert r() == [element, {}]
    assert r() == 5


@pytest.mark.parametrize("data,message", [
    (b"\x11\x7d\x06", "unhandled subtype: DROPPED (0x07) for FixedSized at byte 2, message 0"),
    (b"\x9d\x7d\x06", "unhandled subtype: DROPPED (0x07) for FixedSized at byte 2, message 0"),
])
def test_a_nested_dropped_marker_is_an_error(path, data, message):
    r = make(path, data, on_dropped=lambda p: p)
    with pytest.raises(RuntimeError) as info:
        r()
    assert str(info.value) == message


def test_trace_lines_carry_counts_and_record_starts(path, capfd):
    data = b"\x5d" + b"\x11\x5d\x14x\x0b" + b"\x1b" + b"\x7d\x14d" + b"\x8d\x02" + b"\x56"
    r = make(path, data, verbose=True)
    assert r() == ["x"]
    assert r() == 5
    assert capfd.readouterr().err.splitlines() == [
        "Vostrel - ObjectStream[0, 0] - Consumed INTERN",
        "Vostrel - ObjectStream[0, 2] - Inline INTERN",
        "Vostrel - ObjectStream[2, 6] - Read: ['x']",
        "Vostrel - ObjectStream[3, 7] - Consumed DROPPED(d)",
        "Vostrel - ObjectStream[4, 10] - Consumed HEARTBEAT",
        "Vostrel - ObjectStream[5, 12] - Read: 5",
    ]
    assert r.messages_read == 6


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_a_failing_str_in_a_trace_line_prints_a_fallback(path, capfd):
    path.write_bytes(b"\x15z\x7d\x15y\x06")
    r = ObjectStreamReader(str(path), lambda p: Unprintable(), object, 0, True)
    assert isinstance(r(), Unprintable)
    assert r() == 0
    err = capfd.readouterr().err
    assert "Read: <unprintable Unprintable object>" in err
    assert "Consumed DROPPED(<unprintable Unprintable object>)" in err


def test_unknown_intern_adds_no_entry(path):
    r = make(path, header(INTERN, 0) + b"\x5d\x56" + header(INTERN, 0) + header(INTERN, 1))
    with pytest.raises(RuntimeError, match="^unknown intern index: 0$"):
        r()
    assert r() == 5
    with pytest.raises(RuntimeError, match="^unknown intern index: 1$"):
        r()


def test_states_without_a_file(path):
    fresh = ObjectStreamReader.__new__(ObjectStreamReader)
    with pytest.raises(RuntimeError, match="^ObjectStreamReader is closed$"):
        fresh()
    with pytest.raises(RuntimeError, match="^no path stored$"):
        fresh.reopen(0)
    with pytest.raises(RuntimeError, match="^file is not open$"):
        fresh.file_offset()
    r = make(path, text("ab") + b"\x0c")
    assert r() == "ab" and r.file_offset() == 3
    r.close()
    r.close()
    with pytest.raises(RuntimeError, match="^ObjectStreamReader is closed$"):
        r()
    r.reopen(3)
    assert r() == "ab"
    values, exc = drain(r)
    assert values == [] and str(exc) == SHORT_READ


def test_a_cycle_through_the_stub_factory_is_collected(path):
    path.write_bytes(b"")

    class Factory:
        pass

    gone = []
    factory = Factory()
    factory.reader = ObjectStreamReader(str(path), pickled, factory, 0, False)
    weakref.finalize(factory, gone.append, True)
    del factory
    gc.collect()
    assert gone


def shared_levels(n):
    """Inline interns 0..n-1, each a list of two references to the one before: the
    value of the last one prints as 2**n leaves."""
    data = b"\x5d\x21\x06\x06"
    for i in range(1, n):
        data += b"\x5d\x21" + header(INTERN, i - 1) * 2
    return data


@pytest.mark.parametrize("levels", [20, 60])
def test_trace_lines_of_shared_structures_are_bounded(path, capfd, levels):
    if levels > 20:
        # Only bounded output finishes at all: run where a hang cannot stall the suite.
        import subprocess, sys, os, textwrap
        here = os.path.dirname(__file__)
        script = textwrap.dedent(f"""
            import sys; sys.path.insert(0, {here!r})
            from test_object_stream_reader import make, shared_levels, header, INTERN
            import pathlib
            r = make(pathlib.Path({str(path)!r}), shared_levels({levels})
                     + header(INTERN, {levels - 1}) + b"\\x7d" + header(INTERN, {levels - 1}),
                     verbose=True)
            v = r()
            assert v[0] is v[1]
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr[-2000:]
        err = out.stderr
    else:
        r = make(path, shared_levels(levels) + header(INTERN, levels - 1) + b"\x7d"
                 + header(INTERN, levels - 1) + b"\x16", verbose=True)
        value = r()
        assert value[0] is value[1] and r() == 1
        err = capfd.readouterr().err
    lines = err.splitlines()
    read = [line for line in lines if " - Read: " in line]
    dropped = [line for line in lines if "Consumed DROPPED(" in line]
    assert read and read[0].split(" - Read: ")[1].startswith("[[[[")
    assert dropped if levels == 20 else True
    assert all(len(line.encode()) < 1024 for line in lines), max(map(len, lines))


@pytest.mark.parametrize("value,expected", [
    (b"\x21\x34abc\x0d", "Read: ['abc', None]"),
    (b"\x14x", "Read: x"),
    (b"\x12\x14k\x3d" + bytes(7) + b"\x40", "Read: {'k': 2.0}"),
    (b"\x20hi", "Read: b'hi'"),
    (b"\x4d" + b"\xff" * 8, "Read: -1"),
])
def test_small_values_trace_as_before(path, capfd, value, expected):
    r = make(path, value, verbose=True)
    r()
    assert capfd.readouterr().err == f"Vostrel - ObjectStream[0, 0] - {expected}\n"
