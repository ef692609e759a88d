"""Decoding of the record stream, shared by both readers: every record kind and size
class, the string and intern tables, error types and texts, and robustness against
malformed tapes."""

import gc
import struct
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _tarnwick_stream_debug import Binding
from readers import SHORT_READ, drain, next_value, open_reader
from tape_bytes import (BIGINT, BINDING, BYTES, DICT, FROZENSET, INTERN, LIST, PICKLED, SET,
                        STR, STR_REF, TUPLE, UINT, Encoder, header, text)

KINDS = ["tape", "stream"]


def encode_all(values):
    enc = Encoder()
    return b"".join(enc.encode(v) for v in values)


@pytest.fixture
def tape(tmp_path):
    """Writes bytes to a fresh tape file and returns its path."""
    counter = iter(range(10**6))

    def make(data):
        path = tmp_path / f"tape{next(counter)}.bin"
        path.write_bytes(data)
        return path

    return make


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


WORKED_EXAMPLES = [
    ("0D", None), ("06", 0), ("56", 5), ("B6", 11), ("C6 0C", 12), ("C6 FE", 254),
    ("D6 FF 00", 255), ("D6 2C 01", 300), ("E6 FF FF 00 00", 65535),
    ("F6 FF FF FF FF 00 00 00 00", 4294967295), ("4D FF FF FF FF FF FF FF FF", -1),
    ("4D D4 FE FF FF FF FF FF FF", -300), ("34 61 62 63", "abc"), ("04", ""), ("24 C3 A9", "é"),
    ("20 68 69", b"hi"), ("21 16 26", [1, 2]), ("03", ()), ("12 14 61 16", {"a": 1}),
    ("7A", Binding(7)), ("DA 2C 01", Binding(300)), ("3D 00 00 00 00 00 00 F8 3F", 1.5),
    ("D6 05 00", 5), ("00", b""), ("01", []), ("02", {}),
    ("F6 FF FF FF FF FF FF FF FF", 2**64 - 1), ("4D 00 00 00 00 00 00 00 80", -(2**63)),
    ("17 FF", -1), ("27 01 00", 256), ("27 FF 00", -256), ("17 80", -128), ("07", 0),
    ("95 41 42 43 44 45 46 47 48 49", ("P", b"ABCDEFGHI")),
    ("9D 34 61 62 63", "abc"), ("9D 9D 56", 5),
]


@pytest.mark.parametrize("hexbytes,value", WORKED_EXAMPLES)
def test_records_decode_to_their_values(tape, kind, hexbytes, value):
    data = bytes.fromhex(hexbytes)
    reader = open_reader(kind, tape(data))
    got = next_value(reader)
    assert got == value and type(got) is type(value)
    assert reader.bytes_read == len(data)


@pytest.mark.parametrize("bits", [0x7FF0000000000000, 0xFFF0000000000000, 0x8000000000000000,
                                  0x0000000000000001, 0x7FF8000000000001])
def test_float_records_keep_their_bit_pattern(tape, kind, bits):
    got = next_value(open_reader(kind, tape(b"\x3d" + bits.to_bytes(8, "little"))))
    assert struct.pack("<d", got) == bits.to_bytes(8, "little")


SIZE_CLASS_CASES = [
    # record type, size field, one value before, payload after, value
    (UINT, 5, b"", b"", 5),
    (BINDING, 9, b"", b"", Binding(9)),
    (BYTES, 3, b"", b"xyz", b"xyz"),
    (STR, 2, b"", b"ok", "ok"),
    (LIST, 2, b"", b"\x06\x16", [0, 1]),
    (TUPLE, 1, b"", b"\x0d", (None,)),
    (DICT, 1, b"", b"\x16\x26", {1: 2}),
    (PICKLED, 1, b"", b"!", ("P", b"!")),
    (BIGINT, 2, b"", b"\x01\x00", 256),
    (SET, 2, b"", b"\x06\x16", {0, 1}),
    (FROZENSET, 1, b"", b"\x06", frozenset({0})),
    (STR_REF, 1, b"\x21\x14a\x14b", b"", "b"),
    (INTERN, 1, b"\x5d\x56\x5d\x66\x0d", b"", 6),
]


@pytest.mark.parametrize("size_class", [0, 12, 13, 14, 15])
@pytest.mark.parametrize("record_type,n,before,payload,value", SIZE_CLASS_CASES)
def test_every_size_class_is_accepted_for_every_record(tape, kind, size_class, record_type, n,
                                                       before, payload, value):
    if kind == "stream" and record_type in (SET, FROZENSET):
        pytest.skip("ObjectStreamReader rejects sets")
    data = header(record_type, n, size_class) + payload
    reader = open_reader(kind, tape(before + data + b"\x0d"))
    if before:
        next_value(reader)
    start = reader.bytes_read
    assert next_value(reader) == value
    assert reader.bytes_read - start == len(data)
    assert next_value(reader) is None


def test_sets_and_frozensets_decode_in_the_tape_reader(tape):
    data = header(SET, 3) + b"\x16\x26\x16" + header(FROZENSET, 2) + text("a") + b"\x0d"
    data += header(FROZENSET, 0)
    reader = open_reader("tape", tape(data))
    got = [reader.next() for _ in range(3)]
    assert got == [{1, 2}, frozenset({"a", None}), frozenset()]
    assert [type(v) for v in got] == [set, frozenset, frozenset]


@pytest.mark.parametrize("n", [0, 1023, 1024, 5000])
def test_strings_around_the_scratch_buffer_size(tape, kind, n):
    s = ("é" * n)[: n // 2] + "a" * (n - 2 * (n // 2))  # n bytes of UTF-8
    assert len(s.encode()) == n
    data = text(s) + header(STR_REF, 0)
    reader = open_reader(kind, tape(data))
    first = next_value(reader)
    assert first == s
    assert next_value(reader) is first


def test_large_bytes_and_bigint_payloads_decode_whole(tape, kind):
    blob = bytes(range(256)) * 12289  # > 3 MiB: grows past the eager allocation
    big = -(7**1000000)
    data = header(BYTES, len(blob)) + blob + Encoder().encode(big) + header(STR, 2**21) + b"a" * 2**21
    reader = open_reader(kind, tape(data))
    assert next_value(reader) == blob
    assert next_value(reader) == big
    assert next_value(reader) == "a" * 2**21
    assert reader.bytes_read == len(data)


@pytest.mark.parametrize("pad", [0, 1, 2, 5, 8, 9, 10])
def test_records_across_the_read_buffer_edge_keep_values_and_offsets(tape, kind, pad):
    # The first record ends pad bytes before 64 KiB, so the records after it straddle
    # the edge of the reader's buffer at every phase of their control and size bytes.
    values = [b"p" * (65536 - pad - 3), -5, 2**63 - 1, "s" * 20, [1, 300, -7], b"b" * 70000,
              b"c" * 65536, 1.25, None, "t"]
    records = [Encoder().encode(v) for v in values]
    assert len(records[0]) == 65536 - pad and len(records[1]) == len(records[2]) == 9
    reader = open_reader(kind, tape(b"".join(records)))
    ends = []
    for value, record in zip(values, records):
        assert next_value(reader) == value
        ends.append((ends[-1] if ends else 0) + len(record))
        assert reader.file_offset() == ends[-1]
    for i in (0, 1, 4, 5):
        reader.reopen(ends[i])
        assert next_value(reader) == values[i + 1]
        assert reader.file_offset() == ends[i + 1]


@pytest.mark.parametrize("record_type,n", [(LIST, 1024), (LIST, 1025), (LIST, 70000),
                                            (TUPLE, 1025), (TUPLE, 5000)])
def test_long_lists_and_tuples(tape, kind, record_type, n):
    items = [i % 300 for i in range(n)]
    data = header(record_type, n) + b"".join(header(UINT, i) for i in items)
    got = next_value(open_reader(kind, tape(data + b"\x0d")))
    assert got == (items if record_type == LIST else tuple(items))


# --- String and intern tables ---

def test_every_str_takes_an_index_and_refs_share_one_object(tape, kind):
    assert header(STR_REF, 1) == b"\x1c"
    data = text("x" * 40) + text("abc") + b"\x1c\x1c" + text("") + header(STR_REF, 2)
    values, exc = drain(open_reader(kind, tape(data)))
    assert values == ["x" * 40, "abc", "abc", "abc", "", ""]
    assert values[1] is values[2] is values[3] and values[4] is values[5]
    assert str(exc) == SHORT_READ


def test_interns_keep_identity_and_take_the_index_after_their_payload(tape, kind):
    # An outer definition whose payload holds an inner one: the inner one takes 0.
    data = b"\x5d\x5d" + text("x") + header(INTERN, 0) + header(INTERN, 1)
    data += b"\x5d" + b"\x12" + text("k") + b"\x06" + header(INTERN, 2) + header(INTERN, 2)
    data += header(LIST, 2) + header(INTERN, 2) + header(INTERN, 0)
    reader = open_reader(kind, tape(data))
    assert next_value(reader) == "x"
    a, b, lst = next_value(reader), next_value(reader), next_value(reader)
    assert a == {"k": 0} and a is b and lst[0] is a and lst[1] == "x"
    # 3 definitions and 4 values
    assert reader.messages_read == 7


def test_a_tape_ending_right_after_a_definition_has_no_value(tape, kind):
    reader = open_reader(kind, tape(b"\x5d\x06"))
    values, exc = drain(reader)
    assert values == [] and str(exc) == SHORT_READ and reader.messages_read == 1


@pytest.mark.parametrize("data,exc_type,message", [
    (header(INTERN, 0), RuntimeError, "unknown intern index: 0"),
    (header(INTERN, 2**31 - 1), RuntimeError, "unknown intern index: 2147483647"),
    (header(INTERN, 2**31), OverflowError, "intern index too large for this platform: 2147483648"),
    (header(INTERN, 2**64 - 1), OverflowError,
     "intern index too large for this platform: 18446744073709551615"),
    (header(STR_REF, 0), RuntimeError, "unknown string intern index: 0"),
    (text("a") + header(STR_REF, 1), RuntimeError, "unknown string intern index: 1"),
    (b"\x0e", RuntimeError, "unknown sized type: 14"),
    (b"\xff" + bytes(8), RuntimeError, "unknown sized type: 15"),
    (b"\x1d", RuntimeError, "unhandled subtype: THREAD_ENTER (0x01) for FixedSized at byte 1, message 0"),
    (b"\x06\x2d", RuntimeError, "unhandled subtype: THREAD_EXIT (0x02) for FixedSized at byte 2, message 1"),
    (b"\x6d", RuntimeError, "unhandled subtype: CHECKSUM (0x06) for FixedSized at byte 1, message 0"),
    (b"\xbd", RuntimeError, "Unknown subtype: 11 (0x0B) for FixedSized at byte 1, message 0"),
    (b"\xfd", RuntimeError, "Unknown subtype: 15 (0x0F) for FixedSized at byte 1, message 0"),
    (b"\x24\xc3\x28", UnicodeDecodeError, None),
    (b"\x12\x11\x06\x06", TypeError, None),
    (b"\x3d\x00\x00\x00", RuntimeError,
     "Could not read: 5 bytes from tracefile with timeout: 0 milliseconds"),
    (header(BYTES, 2**40) + b"abc", RuntimeError,
     f"Could not read: {2**40 - 3} bytes from tracefile with timeout: 0 milliseconds"),
])
def test_malformed_records_raise_their_exact_errors(tape, kind, data, exc_type, message):
    reader = open_reader(kind, tape(data))
    values, exc = drain(reader)
    assert type(exc) is exc_type
    if message is not None:
        assert str(exc) == message


def test_a_failed_record_leaves_the_tables_usable(tape, kind):
    # invalid UTF-8 takes no string index; an unknown intern adds no entry
    data = text("ok") + b"\x24\xc3\x28" + header(INTERN, 0)
    reader = open_reader(kind, tape(data + b"\x5d\x56" + header(INTERN, 0) + header(STR_REF, 0)))
    assert next_value(reader) == "ok"
    with pytest.raises(UnicodeDecodeError):
        next_value(reader)
    with pytest.raises(RuntimeError, match="unknown intern index: 0"):
        next_value(reader)
    assert next_value(reader) == 5
    assert next_value(reader) == "ok"


def test_a_failing_deserialize_propagates_its_exception(tape, kind):
    def deserialize(payload):
        raise ValueError(payload)

    reader = open_reader(kind, tape(b"\x15z\x06"), deserialize=deserialize)
    with pytest.raises(ValueError, match="z"):
        next_value(reader)
    assert next_value(reader) == 0



@pytest.mark.parametrize("record_type", [LIST, TUPLE])
def test_python_code_sees_only_complete_containers_while_they_fill(tape, kind, record_type):
    # deserialize runs while its list or tuple is half read: whatever it finds through
    # the collector, and whatever it does to a list it finds, must be safe.
    seen = []

    def deserialize(payload):
        for obj in gc.get_objects():
            if type(obj) in (list, tuple) and obj and obj[0] == "first!":
                seen.append(repr(obj))
                if type(obj) is list:
                    obj.clear()
        return payload

    data = header(record_type, 4) + text("first!") + header(PICKLED, 1) + b"p" + b"\x06\x16"
    got = next_value(open_reader(kind, tape(data), deserialize=deserialize))
    if record_type == TUPLE:
        assert seen == ["('first!', None, None, None)"] and got == ("first!", b"p", 0, 1)
    else:
        # The half-read list held its first element; cleared, it goes on from there.
        assert seen == ["['first!']"] and got == [b"p", 0, 1]


@pytest.mark.parametrize("value,tracked", [
    ((1, "a", b"b", None), False),       # nothing the collector follows
    (((1, 2), "a"), False),              # an untracked tuple stays untracked
    (([1], 2), True),                    # a list may join a cycle
    (({"k": 1}, 2), True),               # so may a dict, once it holds a container
    ((("x", [1]), 2), True),             # a tuple that holds a list
])
def test_tuples_are_tracked_by_the_collector_only_when_they_need_to_be(tape, kind, value,
                                                                       tracked):
    got = next_value(open_reader(kind, tape(Encoder().encode(value))))
    assert got == value and gc.is_tracked(got) is tracked

# --- Robustness ---

@pytest.mark.parametrize("unit,tail", [
    (b"\x11", b"\x0d"),              # a million nested one-element lists
    (b"\x13", b"\x0d"),              # tuples
    (b"\x12\x06", b"\x0d"),          # dicts nested as values
    (b"\x5d", b"\x0d"),              # definitions nested as payloads
    (b"\x9d", b"\x0d"),              # serialize-error markers
    (b"\x7d", b"\x0d"),              # dropped markers nested as payloads
])
def test_deep_nesting_raises_recursion_error(tape, kind, unit, tail):
    if kind == "stream" and unit == b"\x7d":
        pytest.skip("a nested dropped marker is an error of its own in ObjectStreamReader")
    reader = open_reader(kind, tape(unit * 10**6 + tail))
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded while decoding a tape$"):
        next_value(reader)


def test_nesting_within_the_limit_decodes(tape, kind):
    depth = 200
    got = next_value(open_reader(kind, tape(b"\x11" * depth + b"\x56")))
    for _ in range(depth):
        got = got[0]
    assert got == 5


def failing_read_peak(reader):
    """The most memory allocated at once (beyond what was before) while the reader's
    next value fails at the end of the tape."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        with pytest.raises(RuntimeError, match="^Could not read: "):
            reader.next()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("data", [
    header(BYTES, 2**40) + b"abc",
    header(STR, 2**40) + b"abc",
    header(PICKLED, 2**40) + b"abc",
    header(BIGINT, 2**40) + b"abc",
    header(LIST, 10**9) + b"\x06" * 10,
    header(TUPLE, 10**9) + b"\x06" * 10,
    header(DICT, 10**9) + b"\x06" * 10,
    header(SET, 10**9) + b"\x06" * 10,
    header(BYTES, 2**64 - 1) + b"abc",
    header(LIST, 2**64 - 1) + b"\x06",
])
def test_huge_announced_sizes_fail_at_end_of_stream_without_huge_allocations(tape, data):
    reader = open_reader("tape", tape(data))
    assert failing_read_peak(reader) < 16 * 2**20


@pytest.mark.parametrize("record_type", [LIST, TUPLE, DICT])
def test_nested_huge_counts_stay_within_bounded_memory(tape, record_type):
    reader = open_reader("tape", tape(header(record_type, 10**9) * 1000))
    assert failing_read_peak(reader) < 32 * 2**20


values_strategy = st.recursive(
    st.none() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=20)
    | st.binary(max_size=20) | st.builds(Binding, st.integers(0, 2**64 - 1))
    | st.sampled_from(["red", "green", "blue"]),
    lambda inner: st.lists(inner, max_size=5) | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=5) | st.integers(), inner, max_size=4)
    | st.frozensets(st.integers() | st.text(max_size=3), max_size=4),
    max_leaves=20,
)


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(values_strategy, min_size=1, max_size=8))
def test_encoded_values_read_back_equal(tape, values):
    data = encode_all(values)
    reader = open_reader("tape", tape(data))
    got, exc = drain(reader)
    assert got == values and str(exc) == SHORT_READ
    assert reader.bytes_read == len(data)


def read_until_failure(kind, path):
    """Drains a tape that may be malformed; only Python exceptions may end it."""
    values, exc = drain(open_reader(kind, path))
    assert isinstance(exc, Exception)
    return values


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=300)
@given(st.binary(max_size=200))
def test_random_bytes_never_crash(tape, data):
    path = tape(data)
    for kind in KINDS:
        read_until_failure(kind, path)


mutation = st.one_of(
    st.tuples(st.just("flip"), st.integers(0, 10**6), st.integers(1, 255)),
    st.tuples(st.just("truncate"), st.integers(0, 10**6), st.just(0)),
    st.tuples(st.just("insert"), st.integers(0, 10**6), st.integers(0, 255)),
    st.tuples(st.just("delete"), st.integers(0, 10**6), st.just(0)),
)


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=300)
@given(st.lists(values_strategy, min_size=1, max_size=6), st.lists(mutation, min_size=1, max_size=4))
def test_mutated_tapes_never_crash(tape, values, mutations):
    enc = Encoder()
    data = bytearray(b"\x5d" + enc.encode(("m", "f")) + b"".join(enc.encode(v) for v in values)
                     + b"\x8d\x02\x7d\x06\x0b")
    for op, pos, byte in mutations:
        pos %= len(data) + 1
        if op == "flip" and pos < len(data):
            data[pos] ^= byte
        elif op == "truncate":
            del data[pos:]
        elif op == "insert":
            data[pos:pos] = bytes([byte])
        elif op == "delete" and pos < len(data):
            del data[pos]
    path = tape(bytes(data))
    for kind in KINDS:
        read_until_failure(kind, path)
