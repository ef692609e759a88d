"""What help() and inspect show a user: the signatures of every constructor, method and
module function, and doc strings that say what each does, takes and raises."""
import inspect
import types

import pytest

import _tarnwick_stream_debug as ts

PUBLIC_TYPES = [ts.Queue, ts.FramedWriter, ts.ObjectWriter, ts.ObjectStreamReader,
                ts.TapeReader, ts.Persister, ts.Binding, ts.Binder]
MODULE_FUNCTIONS = ["thread_id", "set_thread_id", "add_bind_support", "remove_bind_support",
                    "set_bind_support", "_get_bind_support_original_dealloc"]


def own_methods(cls):
    """The methods a type defines in its method table (slot wrappers excluded)."""
    return {name: value for name, value in vars(cls).items()
            if isinstance(value, types.MethodDescriptorType)}


def own_attributes(cls):
    return {name: value for name, value in vars(cls).items()
            if isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType))}


def params(sig):
    return [(p.name, p.kind, p.default) for p in sig.parameters.values()]


P, K, E = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD,
           inspect.Parameter.empty)


@pytest.mark.parametrize("cls, expected", [
    (ts.FramedWriter, [("path", K, E), ("raw", K, False)]),
    (ts.Persister, [("writer", K, E), ("serializer", K, E), ("thread", K, None),
                    ("intern_serializer", K, None)]),
    (ts.Queue, [("persister", K, None), ("thread", K, None), ("push_fail_callback", K, None),
                ("on_target_error", K, None), ("queue_capacity", K, 65536),
                ("inflight_limit", K, 134217728), ("worker_wait_timeout_ms", K, 100)]),
    (ts.ObjectWriter, [("queue", K, E), ("verbose", K, False), ("quit_on_error", K, False)]),
    (ts.TapeReader, [("path", K, E), ("deserialize", K, E), ("read_timeout", K, E),
                     ("verbose", K, E), ("on_dropped", K, ...), ("on_heartbeat", K, ...),
                     ("start_offset", K, 0)]),
    (ts.ObjectStreamReader, [("path", K, E), ("deserialize", K, E), ("stub_factory", K, E),
                             ("read_timeout", K, E), ("verbose", K, E), ("on_dropped", K, ...),
                             ("on_heartbeat", K, ...), ("start_offset", K, 0)]),
    (ts.Binding, [("handle", K, E)]),
    (ts.Binder, [("on_delete", K, None)]),
])
def test_constructor_signatures_match_what_the_constructors_accept(cls, expected, tmp_path):
    assert params(inspect.signature(cls)) == expected
    # The keywords the signature names are the ones the constructor takes.
    names = [name for name, _, _ in expected]
    assert all(f"{name}" in cls.__doc__ for name in names), cls


def test_constructors_accept_their_signature_by_keyword(tmp_path):
    tape = tmp_path / "t.tape"
    w = ts.FramedWriter(path=str(tape), raw=True)
    p = ts.Persister(writer=w, serializer=repr, thread=None, intern_serializer=None)
    p.write_object(1)
    p.flush()
    q = ts.Queue(persister=None, thread=None, push_fail_callback=None, on_target_error=None,
                 queue_capacity=8, inflight_limit=0, worker_wait_timeout_ms=10)
    ts.ObjectWriter(queue=q, verbose=False, quit_on_error=False)
    r = ts.TapeReader(path=str(tape), deserialize=repr, read_timeout=0, verbose=False,
                      on_dropped=print, on_heartbeat=print, start_offset=0)
    assert r.next() == 1
    s = ts.ObjectStreamReader(path=str(tape), deserialize=repr, stub_factory=None,
                              read_timeout=0, verbose=False, start_offset=0)
    assert s() == 1
    assert ts.Binding(handle=3).handle == 3
    assert ts.Binder(on_delete=None).on_delete is None
    q.close()
    w.close()


@pytest.mark.parametrize("cls", PUBLIC_TYPES, ids=lambda c: c.__name__)
def test_every_method_has_a_signature_starting_with_self(cls):
    methods = own_methods(cls)
    for name, method in methods.items():
        sig = inspect.signature(method)
        first = next(iter(sig.parameters.values()))
        assert first.name == "self" and first.kind is P, (cls.__name__, name)


def test_method_signatures_name_their_arguments():
    sig = lambda f: [(n, k, d) for n, k, d in params(inspect.signature(f))[1:]]
    assert sig(ts.FramedWriter.write) == [("data", P, E)]
    assert sig(ts.FramedWriter.write_uint16) == [("value", P, E)]
    assert sig(ts.Persister.intern) == [("obj", K, E), ("ref", K, None)]
    assert sig(ts.Persister.start_collection) == [("type", P, E), ("len", P, E)]
    assert sig(ts.TapeReader.reopen) == [("offset", P, E)]
    assert sig(ts.ObjectWriter.heartbeat) == [("payload", P, E)]
    assert sig(ts.Binder.bind) == [("obj", P, E)]
    assert sig(ts.Queue.__exit__) == [("exc_type", P, E), ("exc_value", P, E),
                                      ("traceback", P, E)]


@pytest.mark.parametrize("name", MODULE_FUNCTIONS)
def test_module_functions_have_signatures(name):
    sig = inspect.signature(getattr(ts, name))
    expected = {"thread_id": [], "set_thread_id": ["value"]}.get(name, ["cls"])
    assert [p.name for p in sig.parameters.values()] == expected
    assert all(p.kind is P for p in sig.parameters.values())


def all_documented():
    """(label, doc, argument names) for everything a user can look up."""
    found = [("module", ts.__doc__, [])]
    for name in MODULE_FUNCTIONS:
        f = getattr(ts, name)
        found.append((name, f.__doc__, list(inspect.signature(f).parameters)))
    for cls in PUBLIC_TYPES:
        found.append((cls.__name__, cls.__doc__, list(inspect.signature(cls).parameters)))
        for name, method in own_methods(cls).items():
            args = list(inspect.signature(method).parameters)[1:]
            found.append((f"{cls.__name__}.{name}", method.__doc__, args))
        for name, attribute in own_attributes(cls).items():
            found.append((f"{cls.__name__}.{name}", attribute.__doc__, None))
    return found


@pytest.mark.parametrize("label, doc, args", all_documented(), ids=lambda v: v
                         if isinstance(v, str) and "\n" not in v and len(v) < 60 else "")
def test_every_doc_string_is_real(label, doc, args):
    assert doc and "TODO" not in doc, label
    if args is None:  # an attribute: one line that says what it holds is enough
        return
    # Callables: what they do (a first line), every argument, and what they raise.
    assert doc.splitlines()[0].strip(), label
    for arg in args:
        assert arg in doc, (label, arg)
    if label != "module":
        assert "Raise" in doc or "raise" in doc, label


@pytest.mark.parametrize("obj, first_line", [
    (ts.Queue, "Stream queue object"),
    (ts.FramedWriter, "PID-framed binary writer with typed primitive methods"),
    (ts.TapeReader, "Read a vostrel tape as record-domain objects."),
    (ts.Persister, "File persister sink"),
    (ts.FramedWriter.write, "Write raw bytes to the buffer"),
    (ts.FramedWriter.write_uint16, "Write a uint16 (little-endian)"),
    (ts.FramedWriter.flush, "Flush buffer as PID-framed chunks"),
    (ts.FramedWriter.resume, "Re-stamp PID after fork"),
    (ts.Persister.write_object, "Write an object while mimicking consumer threading"),
    (ts.Persister.flush_background, "Flush buffered output after a worker batch"),
    (ts.Queue.close, "Stop queue workers and release the persister"),
    (ts.ObjectWriter.heartbeat, "Push heartbeat payload dict and flush"),
    (ts.TapeReader.file_offset, "Return the current file read position"),
    (ts.ObjectStreamReader.reopen, "Close and reopen the trace file at the given byte offset"),
    (ts.TapeReader.next, "Read the next tape entry as a record-domain object"),
    (ts.Binder.bind, "Bind an object and return its handle"),
    (ts.add_bind_support, "Enable binder lifecycle support for instances of a type"),
    (ts.set_bind_support, "Alias for add_bind_support"),
    (ts.Binding.handle, "Opaque binding handle"),
    (ts.Queue.inflight_bytes, "Current estimated bytes in flight"),
    (ts.FramedWriter.path, "File path"),
])
def test_given_doc_texts_stay_the_first_line(obj, first_line):
    assert obj.__doc__.splitlines()[0] == first_line


def test_help_shows_the_constructor_arguments():
    text = pydoc_text(ts.TapeReader)
    assert "TapeReader(path, deserialize, read_timeout, verbose" in text
    assert "__init__(self, /, path, deserialize, read_timeout, verbose, on_dropped=Ellipsis" in text
    assert "*args, **kwargs" not in text.split("__init__", 1)[1].split("\n", 1)[0]


@pytest.mark.parametrize("cls", [c for c in PUBLIC_TYPES if "__init__" in vars(c)],
                         ids=lambda c: c.__name__)
def test_init_signature_is_the_constructor_signature(cls):
    init = list(inspect.signature(cls.__init__).parameters.values())
    assert init[0].name == "self"
    assert init[1:] == list(inspect.signature(cls).parameters.values())


def test_python_subclasses_initialise_through_the_native_initialiser(tmp_path):
    class Plain(ts.Binder):
        pass

    class Own(ts.Binder):
        def __init__(self, callback):
            super().__init__(on_delete=callback)
            self.extra = 1

    assert Plain(on_delete=print).on_delete is print
    own = Own(print)
    assert (own.on_delete, own.extra) == (print, 1)
    with pytest.raises(TypeError, match="on_delete must be callable or None"):
        Plain(on_delete=5)

    class Writer(ts.ObjectWriter):
        pass

    q = ts.Queue(queue_capacity=8)
    w = Writer(q, verbose=False)
    w(b"x")
    assert "queued=1" in repr(q)
    with pytest.raises(TypeError):
        Writer(5)
    q.close()
    with pytest.raises(TypeError):
        ts.TapeReader.__init__(object(), str(tmp_path / "t"), None, 0, False)


def pydoc_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)
