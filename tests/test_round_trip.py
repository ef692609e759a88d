"""Values written by a Persister in raw mode read back equal through TapeReader, with
identity kept where the tape refers back."""

import pickle
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _tarnwick_stream_debug as ts
from readers import drain
from tapes import Tape

pytestmark = pytest.mark.skipif(not hasattr(ts, "Persister"), reason="needs the Persister")

NAMES = [sys.intern(f"name_{i}") for i in range(8)]

leaves = (st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False)
          | st.text(max_size=12) | st.binary(max_size=12) | st.sampled_from(NAMES)
          # with lone surrogates, which have no UTF-8 form (text() never draws them)
          | st.lists(st.characters(categories=["Cs"]) | st.characters(), max_size=6).map("".join)
          | st.builds(ts.Binding, st.integers(0, 2**64 - 1)))
values_strategy = st.recursive(
    leaves,
    lambda inner: st.lists(inner, max_size=5) | st.tuples(inner, inner)
    | st.dictionaries(st.sampled_from(NAMES) | st.integers(), inner, max_size=4)
    | st.frozensets(st.integers(), max_size=3),
    max_leaves=25,
)


def strings_in(value, out):
    if type(value) is str:
        out.append(value)
    elif type(value) in (list, tuple):
        for v in value:
            strings_in(v, out)
    elif type(value) is dict:
        for k, v in value.items():
            strings_in(k, out)
            strings_in(v, out)
    return out


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=150)
@given(st.lists(values_strategy, min_size=1, max_size=6))
def test_persisted_values_read_back_equal(tmp_path_factory, values):
    path = tmp_path_factory.mktemp("rt") / "tape.bin"

    def write(p):
        for v in values:
            p.write_object(v)

    with Tape(path) as tape:
        write(tape.p)
    reader = ts.TapeReader(str(path), pickle.loads, 0, False)
    got, exc = drain(reader)
    assert got == values and isinstance(exc, RuntimeError)
    assert reader.bytes_read == path.stat().st_size
    # Every interned name after its first record is a reference to that one object.
    for name in NAMES:
        same = {id(s) for s in strings_in(got, []) if s == name}
        assert len(same) <= 1


class _Slots:
    def __init__(self):
        self.a, self.b, self.c = 1, "two", (3,)


def _with_holes(d, every):
    for k in list(d)[::every]:
        del d[k]
    return d


def _drop(d, key):
    del d[key]
    return d


# Every layout a dict's table may have: str keys only, other keys, entries deleted
# (holes the walk skips), an instance's split table, empty and large; short ones (up to
# eight entries) are written in one pass, longer ones and those holding a container by
# the general walk, which a short one continues with from that entry on.
DICT_LAYOUTS = {
    "str keys": lambda: {n: i for i, n in enumerate(NAMES)},
    "other keys": lambda: {1: "a", "b": 2, (1, 2): [3], None: None, 2.5: b"x"},
    "str keys with holes": lambda: _with_holes({f"k{i}": i for i in range(30)}, 4),
    "other keys with holes": lambda: _with_holes({i: str(i) for i in range(20)}, 3),
    "short, str keys with holes": lambda: _with_holes({n: n for n in NAMES}, 2),
    "short, other keys with holes": lambda: _with_holes({i: -i for i in range(9)}, 3),
    "short with holes, a container after them":
        lambda: _with_holes({i: [i] if i == 5 else i for i in range(8)}, 3),
    "short, last entry deleted": lambda: _drop({"a": 1, 2: "b", "c": None}, "c"),
    "split table": lambda: vars(_Slots()),
    "empty": dict,
    "large": lambda: {f"key{i}": i for i in range(3000)},
}


@pytest.mark.parametrize("layout", list(DICT_LAYOUTS))
def test_dicts_of_every_table_layout_read_back_in_order(tmp_path, layout):
    value = DICT_LAYOUTS[layout]()
    path = tmp_path / "tape.bin"
    with Tape(path) as tape:
        tape.p.write_object(value)
        tape.p.write_object([value, {"inner": value}])
    got, _ = drain(ts.TapeReader(str(path), pickle.loads, 0, False))
    assert got == [value, [value, {"inner": value}]]
    assert list(got[0].items()) == list(value.items())
    assert list(got[1][0]) == list(value)


def _fresh(text):
    return "".join([text, ""])  # a new str object, never interned


# Short tuples, lists and dicts of scalars are written in one pass until an element that
# needs more; each of these takes that element's place, at every position.
NOT_PLAIN = {
    "list": lambda: [1, (2, "x")],
    "big int": lambda: 2**70,
    "non-ASCII text": lambda: _fresh("caf\u00e9"),
    "long text": lambda: _fresh("t" * 40),
    "long bytes": lambda: b"b" * 40,
    "new interned name": lambda: sys.intern(_fresh("one-pass-name")),
    "float": lambda: 1.5,
}


@pytest.mark.parametrize("other", list(NOT_PLAIN))
def test_containers_leaving_the_one_pass_walk_read_back_equal(tmp_path, other):
    plain = [7, -5, _fresh("fresh text"), b"by", None, NAMES[0], 2**40]
    values = []
    for at in range(len(plain) + 1):
        items = plain[:at] + [NOT_PLAIN[other]()] + plain[at:]
        values.append(tuple(items))
        values.append(items)
        # Fresh str keys count strings; a value that needs more comes after its key.
        values.append({_fresh(f"key{i}"): v for i, v in enumerate(items)})
    # Names defined after all of them, then referred to: the references name the right
    # strings only if every string was counted once.
    values += [NAMES, NAMES]
    path = tmp_path / "tape.bin"
    with Tape(path) as tape:
        for v in values:
            tape.p.write_object(v)
    got, _ = drain(ts.TapeReader(str(path), pickle.loads, 0, False))
    assert got == values
    assert [list(d) for d in got[2:-2:3]] == [list(d) for d in values[2:-2:3]]


def test_interned_objects_keep_their_identity(tmp_path):
    path = tmp_path / "tape.bin"
    x = 2.5

    def write(p):
        p.intern(x)
        p.write_object(x)
        p.write_object([x, NAMES[0], NAMES[0]])

    with Tape(path) as tape:
        write(tape.p)
    reader = ts.TapeReader(str(path), pickle.loads, 0, False)
    first, (second, a, b) = reader.next(), reader.next()
    assert first == 2.5 and second is first and a is b


# Text without a UTF-8 form: lone surrogates, as os.listdir returns undecodable names.
UNENCODABLE = ["\ud800", "a\udcffb", "caf\udce9", sys.intern("\udc80-interned")]


@pytest.mark.parametrize("kind", ["tape", "object"])
def test_strings_without_utf8_form_round_trip(tmp_path, kind):
    from readers import next_value, open_reader
    path = tmp_path / "tape.bin"
    after = sys.intern("after_unencodable")
    values = [*UNENCODABLE, list(UNENCODABLE), {UNENCODABLE[1]: UNENCODABLE[3], "k": 1},
              after, (UNENCODABLE[3], after, "\ud800" * 3000), after]

    def write(p):
        for v in values:
            p.write_object(v)

    with Tape(path) as tape:
        write(tape.p)
    reader = open_reader(kind, path, deserialize=pickle.loads)
    got = [next_value(reader) for _ in values]
    assert got == values
    # The string table stays aligned: later references name the right strings.
    assert got[-1] is got[-2][1] is got[-3]


# --- One nesting bound for writer and readers ---

def nested(depth, kind="list"):
    v = 5
    for _ in range(depth):
        v = [v] if kind == "list" else (v,) if kind == "tuple" else {"k": v}
    return v


def accepts(depth):
    p = ts.Persister(ts.FramedWriter("/dev/null", raw=True), pickle.dumps)
    try:
        p.write_object(nested(depth))
        return True
    except RecursionError:
        return False


def writer_bound():
    """The deepest nesting the writer accepts (it accepts every depth up to it)."""
    low, high = 1, 1 << 20
    assert accepts(low) and not accepts(high)
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if accepts(mid) else (low, mid)
    return low


def at_call_depth(frames, fn):
    """Runs fn beneath `frames` levels of calls that each pass through native code."""
    if frames == 0:
        return fn()
    return sorted([0], key=lambda _: at_call_depth(frames - 1, fn)) and fn.result


def test_writer_bound_does_not_follow_the_recursion_limit(recursion_limit):
    bounds = set()
    for limit in (200, 1000, 5000, 100000):
        recursion_limit(limit)
        bounds.add(writer_bound())
    assert len(bounds) == 1


@pytest.mark.parametrize("limit", [200, 1000, 5000])
@pytest.mark.parametrize("kind", ["list", "tuple", "dict"])
def test_what_the_writer_accepts_the_readers_read(tmp_path, recursion_limit, limit, kind):
    from readers import next_value, open_reader
    recursion_limit(100000)
    bound = writer_bound()
    path = tmp_path / "deep.bin"
    deepest = nested(bound, kind)
    recursion_limit(limit)
    too_deep = nested(bound + 1, kind)

    def write(p):
        p.write_object(1)
        with pytest.raises(RecursionError):
            p.write_object(too_deep)  # leaves nothing
        p.write_object(deepest)
        p.intern(deepest)  # a definition around the deepest value
        p.write_object(2)

    with Tape(path) as tape:
        write(tape.p)
    for reader_kind in ("tape", "object"):
        for frames in (0, 300):
            recursion_limit(max(limit, 5000))

            def read():
                reader = open_reader(reader_kind, path, deserialize=pickle.loads)
                recursion_limit(limit if frames == 0 else 5000)
                read.result = [next_value(reader) for _ in range(3)]
                return read.result

            got = at_call_depth(frames, read)
            assert got == [1, deepest, 2], (reader_kind, frames)
