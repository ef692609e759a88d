"""Bind support: registration, lazy patching of tp_dealloc and death reports through it.

Classes are defined inside each test so that the process-global registrations of one
test never reach another. Tests that patch a builtin type run in a subprocess."""
import gc
import os
import sys
import threading
import weakref

import pytest

import _tarnwick_stream_debug as ts
from _tarnwick_stream_debug import Binder
from children import python_output


def registered(*classes):
    for cls in classes:
        ts.add_bind_support(cls)
    return classes[0] if len(classes) == 1 else classes


def logging_binder():
    """A Binder that appends the handle of each reported death to the list it comes with."""
    log = []
    return Binder(log.append), log


def original(cls):
    return ts._get_bind_support_original_dealloc(cls)


def has_weak_callback(obj):
    return any(r.__callback__ is not None for r in weakref.getweakrefs(obj))


@pytest.mark.parametrize("func,message", [
    (ts.add_bind_support, "add_bind_support takes a type"),
    (ts.set_bind_support, "add_bind_support takes a type"),
    (ts.remove_bind_support, "remove_bind_support takes a type"),
    (ts._get_bind_support_original_dealloc, "_get_bind_support_original_dealloc takes a type"),
])
@pytest.mark.parametrize("arg", [5, "str", None])
def test_module_functions_take_a_type(func, message, arg):
    with pytest.raises(TypeError, match=message):
        func(arg)


def test_registration_is_lazy_and_removal_harmless():
    class C:
        pass

    assert ts.add_bind_support(C) is None and ts.set_bind_support(C) is None
    assert original(C) is None
    assert ts.remove_bind_support(C) is None and ts.remove_bind_support(C) is None

    class Never:
        pass

    assert ts.remove_bind_support(Never) is None


def test_first_bind_patches_the_registered_type():
    class C:
        pass

    class D(C):
        pass

    registered(C)
    Binder().bind(D())  # an instance of the subclass patches the registered base
    assert isinstance(original(C), int) and original(D) is None
    subtype_dealloc = original(C)

    class Other:
        pass

    registered(Other)
    Binder().bind(Other())
    assert original(Other) == subtype_dealloc  # both are classes defined in Python
    registered(D)
    Binder().bind(D())
    assert original(D) is None  # its ancestor is patched already


def test_bound_through_support_uses_no_weak_reference():
    class C:
        pass

    registered(C)
    c = C()
    Binder().bind(c)
    assert not has_weak_callback(c)


@pytest.mark.parametrize("kind", ["plain", "subclass", "slots", "subclass-of-slots"])
def test_every_binder_reports_once_in_binding_order(kind):
    class C:
        pass

    class S:
        __slots__ = ("value", "__weakref__")

    base = S if "slots" in kind else C
    registered(base)
    cls = type("Sub", (base,), {}) if kind.startswith("subclass") else base
    log = []
    binders = [Binder(lambda h, i=i: log.append((i, h))) for i in range(3)]
    obj = cls()
    expected = [(i, b.bind(obj).handle) for i, b in enumerate(binders)]
    assert [b.lookup(obj).handle for b in binders] == [h for _, h in expected]
    del obj
    assert log == expected
    probe = cls()
    assert all(b.lookup(probe) is None for b in binders)
    del probe
    assert log == expected


def test_new_object_at_a_reused_address_is_not_bound():
    class C:
        pass

    registered(C)
    binder = Binder()
    seen = set()
    for _ in range(200):
        obj = C()
        seen.add(id(obj))
        assert binder.lookup(obj) is None
        binder.bind(obj)
        del obj
    if not os.environ.get("TARNWICK_SANITIZER_RUN"):  # the sanitizer's allocator never reuses
        assert len(seen) < 200  # addresses were reused, and never found bound


def test_instance_dict_slots_and_weakrefs_are_released():
    class C:
        pass

    class S:
        __slots__ = ("a", "__weakref__")

    class SD(S):
        pass

    class D(C):
        pass

    registered(C, S)
    sentinel = object()
    base = sys.getrefcount(sentinel)
    fired = []
    cases = [(C, True), (C, False), (D, True), (D, False), (S, True), (SD, True), (SD, False)]
    for cls, bind in cases:
        obj = cls()
        if hasattr(obj, "__dict__"):
            obj.x = sentinel
        obj.a = sentinel
        ref = weakref.ref(obj, lambda r: fired.append(r))
        if bind:
            Binder().bind(obj)
        del obj
        assert ref() is None
    assert len(fired) == len(cases)
    assert sys.getrefcount(sentinel) == base


def test_class_refcounts_stable_over_many_cycles():
    class C:
        pass

    class D(C):
        pass

    class S:
        __slots__ = ("a",)

    registered(C, S)
    binder = Binder(lambda h: None)
    binder.bind(C())
    binder.bind(S())
    gc.collect()
    before = [sys.getrefcount(k) for k in (C, D, S)]
    for _ in range(2000):
        for cls in (C, D, S):
            binder.bind(cls())
            cls()  # unbound instances pass through the patched slot too
    del cls
    gc.collect()
    assert [sys.getrefcount(k) for k in (C, D, S)] == before


def test_finalizer_runs_once_after_the_report():
    order = []
    binder = Binder(lambda h: order.append(("report", h)))

    class C:
        def __del__(self):
            order.append(("del", binder.lookup(self)))

    class D(C):
        pass

    registered(C)
    for cls in (C, D):
        order.clear()
        obj = cls()
        h = binder.bind(obj).handle
        del obj
        gc.collect()
        if cls is C:
            assert order == [("report", h), ("del", None)]
        else:  # the subclass's own generic part, finalizer included, comes first
            assert [(what, getattr(b, "handle", b)) for what, b in order] == \
                [("del", h), ("report", h)]


def test_resurrected_object_was_reported_and_can_be_bound_again():
    saved = []
    binder, log = logging_binder()

    class C:
        def __del__(self):
            saved.append(self)

    registered(C)
    obj = C()
    h1 = binder.bind(obj).handle
    del obj
    assert log == [h1] and len(saved) == 1
    survivor = saved.pop()
    assert binder.lookup(survivor) is None
    h2 = binder.bind(survivor).handle
    del survivor  # the finalizer has run once already: the object dies for good now
    assert log == [h1, h2] and saved == []


@pytest.mark.parametrize("resurrect", [False, True])
def test_cycles_with_finalizers_are_finalized_once_and_reported(resurrect):
    finalized, saved, log = [], [], []

    class C:
        def __del__(self):
            finalized.append(self.name)
            if resurrect:
                saved.append(self)

    class D(C):
        pass

    registered(C)
    binder = Binder(log.append)
    a, b = C(), D()
    a.name, b.name = "a", "b"
    a.other, b.other = b, a
    handles = sorted([binder.bind(a).handle, binder.bind(b).handle])
    del a, b
    gc.collect()
    assert sorted(finalized) == ["a", "b"]
    if resurrect:
        # Finalizers ran on the cycle and resurrected it: nothing died, nothing reported.
        assert log == [] and len(saved) == 2
        saved.clear()
        gc.collect()
        assert sorted(finalized) == ["a", "b"]  # never finalized twice
    assert sorted(log) == handles


def test_finalizer_raising_is_unraisable_and_object_still_freed():
    class C:
        def __del__(self):
            raise ValueError("in __del__")

    registered(C)
    log, unraisable = [], []
    binder = Binder(log.append)
    obj = C()
    ref = weakref.ref(obj)
    h = binder.bind(obj).handle
    # Keep only the type: the traceback would hold the object alive.
    old, sys.unraisablehook = sys.unraisablehook, lambda u: unraisable.append(u.exc_type)
    try:
        del obj
    finally:
        sys.unraisablehook = old
    assert log == [h] and ref() is None
    assert unraisable == [ValueError]


def test_reference_cycles_collected_by_gc_are_reported():
    class C:
        pass

    registered(C)
    binder, log = logging_binder()
    a, b = C(), C()
    a.other, b.other = b, a
    handles = {binder.bind(a).handle, binder.bind(b).handle}
    del a, b
    gc.collect()
    assert sorted(log) == sorted(handles)


@pytest.mark.parametrize("shape", ["list", "tree"])
def test_nested_deaths_are_each_reported_once(shape):
    class Node:
        pass

    registered(Node)
    binder, log = logging_binder()
    handles = []
    if shape == "list":
        head = None
        for _ in range(10_000):
            node = Node()
            node.next = head
            head = node
            handles.append(binder.bind(node).handle)
        root = head
        del head, node
    else:
        nodes = [Node() for _ in range(10_000)]
        for i, node in enumerate(nodes[1:], 1):
            parent = nodes[(i - 1) // 2]
            parent.kids = getattr(parent, "kids", []) + [node]
        handles = [binder.bind(n).handle for n in nodes]
        root = nodes[0]
        del nodes, node, parent
    before = sys.getrefcount(Node)
    del root
    assert sorted(log) == sorted(handles)
    assert sys.getrefcount(Node) == before - 10_000
    assert binder.lookup(Node()) is None


def test_deaths_on_another_thread_during_a_finalizer_are_reported():
    binder, log = logging_binder()
    started, finished = threading.Event(), threading.Event()

    class C:
        def __del__(self):
            if getattr(self, "slow", False):
                started.set()
                finished.wait(10)

    registered(C)
    others = []

    def worker():
        assert started.wait(10)
        for _ in range(100):
            obj = C()
            others.append(binder.bind(obj).handle)
            del obj
        finished.set()

    slow = C()
    slow.slow = True
    first = binder.bind(slow).handle
    t = threading.Thread(target=worker)
    t.start()
    del slow  # its finalizer waits while the worker frees instances of the same class
    t.join(10)
    assert not t.is_alive()
    assert sorted(log) == sorted([first] + others)


def test_subclass_patched_before_its_base():
    class C:
        pass

    class D(C):
        pass

    registered(D)
    binder, log = logging_binder()
    early = D()
    h_early = binder.bind(early).handle
    assert original(D) is not None and original(C) is None
    registered(C)
    c = C()
    h_c = binder.bind(c).handle
    assert original(C) is not None and original(D) is None  # the subclass's patch is gone
    del early
    assert log == [h_early]
    del c
    assert log == [h_early, h_c]
    late = D()
    h_late = binder.bind(late).handle
    del late
    assert log == [h_early, h_c, h_late]


def test_remove_bind_support_after_a_bind():
    class C:
        pass

    registered(C)
    binder, log = logging_binder()
    bound = C()
    h1 = binder.bind(bound).handle
    patched = original(C)
    ts.remove_bind_support(C)
    later = C()
    h2 = binder.bind(later).handle
    assert has_weak_callback(later) and not has_weak_callback(bound)
    assert original(C) == patched
    del bound
    assert log == [h1]
    del later
    assert log == [h1, h2]


def test_binder_kept_alive_only_by_records_is_freed_with_the_last_object():
    class C:
        pass

    class MyBinder(Binder):  # weak-referenceable, unlike Binder itself
        pass

    registered(C)
    log = []
    binder = MyBinder(log.append)
    objs = [C() for _ in range(3)]
    handles = [binder.bind(o).handle for o in objs]
    ref = weakref.ref(binder)
    del binder
    assert ref() is not None
    del objs[:2]
    assert ref() is not None and sorted(log) == handles[:2]
    del objs
    assert ref() is None and sorted(log) == handles


def test_root_object_type_cannot_be_patched():
    out = python_output("""
        import _tarnwick_stream_debug as ts
        ts.add_bind_support(object)
        b = ts.Binder()
        class P: pass
        for _ in range(2):
            try:
                b.bind(P())
            except TypeError as e:
                print(e)
        ts.remove_bind_support(object)
        print(b.bind(P()).handle)
    """)
    assert out.splitlines() == ["Binder cannot patch the root object type"] * 2 + ["2"]


@pytest.mark.parametrize("cls", ["int", "float", "str"])
def test_types_freed_behind_their_slot_are_refused(cls):
    out = python_output(f"""
        import _tarnwick_stream_debug as ts
        ts.add_bind_support({cls})
        b = ts.Binder()
        try:
            b.bind({cls}(12345.0 if {cls} is not str else "a" * 40) if {cls} is not int else 10**40 + len([]))
        except TypeError as e:
            print(e)
        print(ts._get_bind_support_original_dealloc({cls}))
        class Mine({cls}):
            pass
        ts.add_bind_support(Mine)
        x = Mine()
        log = []
        b.on_delete = log.append
        h = b.bind(x).handle
        del x
        print(log == [h])
    """)
    lines = out.splitlines()
    assert lines[0].startswith(f"Binder cannot patch type '{cls}'")
    assert "bypass tp_dealloc" in lines[0]
    assert lines[1:] == ["None", "True"]


def test_deque_of_deques_registered_reports_every_death():
    out = python_output("""
        import collections, sys
        import _tarnwick_stream_debug as ts
        ts.add_bind_support(collections.deque)
        log = []
        b = ts.Binder(log.append)
        handles = []
        top = collections.deque()
        handles.append(b.bind(top).handle)
        for i in range(30):
            mid = collections.deque()
            handles.append(b.bind(mid).handle)
            for j in range(30):
                leaf = collections.deque([object()])
                handles.append(b.bind(leaf).handle)
                mid.append(leaf)
            top.append(mid)
        del mid, leaf
        del top
        print(sorted(log) == sorted(handles), len(log))

        class Sub(collections.deque):
            pass
        s = Sub([1, 2])
        s.attr = 1
        h = b.bind(s).handle
        del s
        print(log[-1] == h)

        # Deep nesting of a patched native type stays within the trashcan.
        d = None
        for i in range(200_000):
            d = collections.deque([d])
            if i % 1000 == 0:
                b.bind(d)
        n = len(log)
        del d
        print(len(log) - n)
    """)
    assert out.split() == ["True", str(1 + 30 + 900), "True", "200"]


def test_deep_linked_list_of_patched_class_frees_like_unpatched():
    out = python_output("""
        import sys
        import _tarnwick_stream_debug as ts

        class Node:
            __slots__ = ("next",)

        class Fat:
            pass

        def chain(cls, n, binder=None, every=1):
            head, handles = None, []
            for i in range(n):
                node = cls()
                node.next = head
                head = node
                if binder is not None and i % every == 0:
                    handles.append(binder.bind(node).handle)
            return head, handles

        ts.add_bind_support(Node)
        ts.add_bind_support(Fat)
        log = []
        b = ts.Binder(log.append)
        b.bind(Node()); b.bind(Fat())  # patch both
        for cls in (Node, Fat):
            before = sys.getrefcount(cls)
            head, _ = chain(cls, 1_000_000)          # unbound
            del head
            log.clear()
            head, handles = chain(cls, 1_000_000, b, every=7)
            del head
            print(cls.__name__, sorted(log) == sorted(handles), len(log) == len(set(log)),
                  sys.getrefcount(cls) == before)
    """, timeout=300)
    assert out.splitlines() == ["Node True True True", "Fat True True True"]


def test_foreign_wrapper_over_the_patch_still_reports_and_frees():
    # Other native code composes its own deallocator over ours: here a ctypes function
    # that counts calls and then calls the deallocator it found in the slot.
    out = python_output("""
        import ctypes, gc, sys, weakref
        import _tarnwick_stream_debug as ts

        class C:
            def __del__(self):
                finalized.append(1)

        class D(C):
            pass

        finalized, log = [], []
        ts.add_bind_support(C)
        b = ts.Binder(log.append)
        b.bind(C())
        DEALLOC_OFFSET = 48  # ob_refcnt, ob_type, ob_size, tp_name, tp_basicsize, tp_itemsize
        slot = ctypes.c_void_p.from_address(id(C) + DEALLOC_OFFSET)
        ours = slot.value
        DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        inner = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(ours)  # keeps the GIL held
        calls = []

        @DESTRUCTOR
        def wrapper(addr):
            calls.append(1)
            inner(addr)

        slot.value = ctypes.cast(wrapper, ctypes.c_void_p).value
        assert ts._get_bind_support_original_dealloc(C) != ours
        sentinel = object()
        base = sys.getrefcount(sentinel), sys.getrefcount(C), sys.getrefcount(D)
        handles, fired = [], []
        for cls in (C, D, C, D):
            obj = cls()
            obj.x = sentinel
            ref = weakref.ref(obj, lambda r: fired.append(1))
            handles.append(b.bind(obj).handle)
            del obj
        del cls, ref
        gc.collect()
        slot.value = ours
        print(log[1:] == handles, len(calls), len(finalized), len(fired),
              (sys.getrefcount(sentinel), sys.getrefcount(C), sys.getrefcount(D)) == base)
    """)
    assert out.split() == ["True", "4", "5", "4", "True"]


def test_slot_without_patch_record_never_reenters_itself():
    # A class whose slot holds the patched deallocator without any patch record (as a type
    # that copied the slot would): its instances are still destroyed once and exactly.
    out = python_output("""
        import ctypes, sys
        import _tarnwick_stream_debug as ts

        class C:
            pass

        class Stray:
            __slots__ = ("a", "__dict__", "__weakref__")

        ts.add_bind_support(C)
        ts.Binder().bind(C())
        slot = lambda cls: ctypes.c_void_p.from_address(id(cls) + 48)
        slot(Stray).value = slot(C).value
        sentinel = object()
        before = sys.getrefcount(sentinel), sys.getrefcount(Stray)
        for _ in range(1000):
            s = Stray()
            s.a = sentinel
            s.b = sentinel
        del s
        print((sys.getrefcount(sentinel), sys.getrefcount(Stray)) == before)
    """)
    assert out.split() == ["True"]


def test_native_subtype_with_its_own_deallocator_uses_weak_reference():
    out = python_output("""
        import collections, json
        import _tarnwick_stream_debug as ts
        ts.add_bind_support(dict)
        log = []
        b = ts.Binder(log.append)
        d, od = {}, collections.OrderedDict()
        hd, hod = b.bind(d).handle, b.bind(od).handle
        import weakref
        print(len(weakref.getweakrefs(od)), ts._get_bind_support_original_dealloc(dict) is not None)
        # dict deallocations are everywhere now: ordinary work still runs.
        for _ in range(200):
            json.loads(json.dumps({"a": [{"b": i} for i in range(20)]}))
        del d, od
        print(sorted(log) == [hd, hod])
    """)
    assert out.split() == ["1", "True", "True"]


@pytest.mark.parametrize("native_base,args", [
    (list, ([1],)), (dict, ({"k": 1},)), (tuple, ((1, 2),)), (bytes, (b"xy",)),
    (set, ({1},)), (Exception, ("boom",)), (int, (7,)),
], ids=lambda v: getattr(v, "__name__", "args"))
def test_python_classes_over_native_bases(native_base, args):
    C = type("C", (native_base,), {})
    D = type("D", (C,), {})
    registered(C)
    binder, log = logging_binder()
    sentinel = object()
    binder.bind(C(*args))  # patches C
    gc.collect()
    before = sys.getrefcount(sentinel), sys.getrefcount(C), sys.getrefcount(D)
    handles = []
    for cls in (C, D) * 50:
        obj = cls(*args)
        obj.attr = sentinel
        handles.append(binder.bind(obj).handle)
        cls(*args).attr = sentinel  # unbound
    del obj, cls
    gc.collect()
    assert log[1:] == handles
    assert (sys.getrefcount(sentinel), sys.getrefcount(C), sys.getrefcount(D)) == before


@pytest.mark.parametrize("order", ["ancestor-first", "descendant-first"])
def test_patched_ancestor_never_strands_records_behind_a_native_deallocator(order):
    # OSError frees its instances itself, never through its base's slot: a record made
    # for a type below it may only rest on a patch that its deaths actually reach.
    out = python_output(f"""
        import _tarnwick_stream_debug as ts
        log = []
        b = ts.Binder(log.append)

        class E(OSError):
            pass

        ts.add_bind_support(E)
        ts.add_bind_support(BaseException)
        if "{order}" == "ancestor-first":
            b.bind(BaseException())          # patches BaseException
            e = E()
            h = b.bind(e).handle             # E's own patch would be skipped
        else:
            e = E()
            h = b.bind(e).handle             # patches E
            keep = BaseException()
            b.bind(keep)                     # patching BaseException would undo E's patch
            print(ts._get_bind_support_original_dealloc(BaseException) is None)
        del e
        print(h in log)
        # With no E instance bound, BaseException can take over; E instances then go
        # through a weak reference.
        b.bind(BaseException())
        print(ts._get_bind_support_original_dealloc(BaseException) is not None,
              ts._get_bind_support_original_dealloc(E) is None)
        e = E()
        h = b.bind(e).handle
        del e
        print(h in log)
    """)
    assert set(out.split()) == {"True"}


def test_patch_moving_up_during_a_report_keeps_the_finalizer():
    # on_delete patches the base while a bound subclass instance dies: that death still
    # finalizes the object as it started (its own slot was ours when it began).
    class C:
        pass

    class D(C):
        def __del__(self):
            finalized.append(1)

    finalized, log, keep = [], [], []
    registered(D)
    binder = Binder()
    d = D()
    binder.bind(d)
    registered(C)

    def on_delete(handle):
        log.append(handle)
        if len(log) == 1:
            keep.append(C())
            binder.bind(keep[-1])  # patches C, taking D's patch away

    binder.on_delete = on_delete
    del d
    assert original(D) is None and original(C) is not None
    assert len(log) == 1 and finalized == [1]


def test_object_bound_again_by_its_own_finalizer_is_reported_when_freed():
    class C:
        def __del__(self):
            made.append(binder.bind(self).handle)

    made, log = [], []
    binder = Binder(log.append)
    registered(C)
    first = binder.bind(C()).handle
    assert log == [first] + made and len(made) == 1
    for _ in range(3):
        C()  # likely at the freed address: must report only its own binding
    assert log == [first] + made and len(made) == 4


@pytest.mark.parametrize("native_base", ["list", "dict", "collections.deque"])
def test_patch_moving_up_to_a_native_base_during_a_report_keeps_its_deallocator(native_base):
    # A bound instance of C(native) dies; its on_delete makes the first bind of the
    # registered native base, so the patch moves from C to that base while the death is
    # being reported. The native base's own deallocator must still free the object.
    out = python_output(f"""
        import collections, sys
        import _tarnwick_stream_debug as ts

        class C({native_base}):
            pass

        class Item:
            pass

        ts.add_bind_support(C)
        log, keep = [], []
        b = ts.Binder()
        item = Item()
        sentinel = object()
        before = sys.getrefcount(sentinel)
        c = C()
        if isinstance(c, dict):
            c[sentinel] = item
        else:
            c.append(sentinel); c.append(item)
        h_item = b.bind(item).handle          # by weak reference
        h_c = b.bind(c).handle                # patches C
        ts.add_bind_support({native_base})

        def on_delete(h):
            log.append(h)
            if not keep:
                keep.append({native_base}())
                b.bind(keep[0])               # patches the native base, unpatching C

        b.on_delete = on_delete
        del item
        print(ts._get_bind_support_original_dealloc(C) is not None)
        del c
        print(ts._get_bind_support_original_dealloc(C) is None,
              ts._get_bind_support_original_dealloc({native_base}) is not None)
        print(log == [h_c, h_item], sys.getrefcount(sentinel) == before)
    """)
    assert out.split() == ["True"] * 5


def test_root_object_type_registered_refuses_native_instances_too():
    out = python_output("""
        import collections
        import _tarnwick_stream_debug as ts
        ts.add_bind_support(object)
        b = ts.Binder()
        class P: pass
        made = [P(), [], {}, (1, 2), 10**30, "text", collections.deque(), object(), True]
        for obj in made:
            try:
                b.bind(obj)
                print("bound", type(obj).__name__)
            except TypeError as e:
                print(str(e) == "Binder cannot patch the root object type")
        ts.remove_bind_support(object)
        print(b.bind(P()).handle == len(made))  # each refused bind used up one handle
    """)
    assert out.split() == ["True"] * 10


@pytest.mark.parametrize("registered_type,subclass_values", [
    ("int", "[True, MyInt(5)]"),
    ("float", "[MyFloat(2.5)]"),
    ("str", "[MyStr('abc')]"),
])
def test_unregistered_subclass_of_an_unpatchable_type_uses_the_other_strategies(
        registered_type, subclass_values):
    out = python_output(f"""
        import weakref
        import _tarnwick_stream_debug as ts
        class MyInt(int): pass
        class MyFloat(float): pass
        class MyStr(str): pass
        ts.add_bind_support({registered_type})
        log = []
        b = ts.Binder(log.append)
        values = {subclass_values}
        while values:
            value = values.pop()
            binding = b.bind(value)
            print(b.lookup(value) is binding)
            if type(value).__weakrefoffset__:
                h = binding.handle
                del value, binding
                print(log[-1] == h)
        print(ts._get_bind_support_original_dealloc({registered_type}) is None)
    """)
    assert set(out.split()) == {"True"}


def test_class_of_a_bound_object_cannot_leave_the_patched_types():
    # A record must never outlive its object: a bound object may only change its class to
    # one whose deallocation still reports it.
    out = python_output("""
        import gc
        import _tarnwick_stream_debug as ts

        class C: pass
        class D(C): pass
        class Other: pass
        class E: pass
        class S:
            __slots__ = ("x",)
        class T:
            __slots__ = ("x",)

        for cls in (C, E, S):
            ts.add_bind_support(cls)
        log = []
        b = ts.Binder(log.append)
        b.bind(E())                       # patches E
        log.clear()
        setters = [
            lambda o, k: setattr(o, "__class__", k),
            lambda o, k: object.__setattr__(o, "__class__", k),
            lambda o, k: object.__dict__["__class__"].__set__(o, k),
        ]

        def refused(obj, cls):
            for set_class in setters:
                try:
                    set_class(obj, cls)
                    return False
                except TypeError:
                    pass
            return True

        c, s = C(), S()
        hc, hs = b.bind(c).handle, b.bind(s).handle
        print(refused(c, Other), refused(s, T), type(c) is C, type(s) is S)
        free = C()
        free.__class__ = Other            # not bound: free to go
        print(type(free) is Other)
        c.__class__ = D                   # still below the patched C
        c.__class__ = E                   # another patched type reports it as well
        print(type(c) is E)
        del c, s
        print(log == [hc, hs])
        # Nothing stale is left behind: new objects are never found or refused.
        fresh = [cls() for cls in (C, D, E, S, T, Other) for _ in range(200)]
        print(all(b.lookup(o) is None for o in fresh))
        print(all(isinstance(b.bind(o), ts.Binding) for o in fresh))
        del fresh
        print(len(log) == 2 + 5 * 200)    # T has no weak references: kept, never reported
    """)
    assert out.split() == ["True"] * 10


def test_bases_change_that_takes_a_class_off_its_patched_base_keeps_reporting():
    out = python_output("""
        import gc, weakref
        import _tarnwick_stream_debug as ts

        class C: pass
        class D(C): pass
        class F(D): pass
        class Other: pass

        class MyBinder(ts.Binder): pass

        ts.add_bind_support(C)
        log = []
        b = MyBinder(log.append)
        d, f = D(), F()
        hd, hf = b.bind(d).handle, b.bind(f).handle
        D.__bases__ = (Other,)            # D and F leave C's subtree
        print(C not in F.__mro__)
        del d
        print(log == [hd])
        del f
        print(log == [hd, hf])
        # Later binds of D, F and C instances are reported too, and nothing stale stays.
        objs = [cls() for cls in (C, D, F) for _ in range(100)]
        handles = [b.bind(o).handle for o in objs]
        del objs
        print(log[:2] == [hd, hf] and sorted(log[2:]) == handles)
        ref = weakref.ref(b)
        del b
        gc.collect()
        print(ref() is None)
    """)
    assert out.split() == ["True"] * 5


def test_tuple_is_refused_since_it_is_moved_while_being_built():
    # tuple(generator) grows the tuple under construction by reallocating it, which no
    # deallocator sees; the generator can reach that tuple through the collector.
    out = python_output("""
        import gc
        import _tarnwick_stream_debug as ts
        ts.add_bind_support(tuple)
        b = ts.Binder()
        marker = object()
        errors = []

        def bind_the_tuple_being_built():
            for r in gc.get_referrers(marker):
                if type(r) is tuple and r[0] is marker:
                    try:
                        b.bind(r)
                    except TypeError as e:
                        errors.append(str(e))
                    return

        def gen():
            yield marker
            bind_the_tuple_being_built()
            yield from range(40)

        built = tuple(gen())
        print(len(built), len(errors), errors[0].startswith("Binder cannot patch type 'tuple'"))
        print(all(b.lookup(tuple(range(i % 40))) is None for i in range(2000)))
        class MyTuple(tuple): pass
        mine = MyTuple((1, 2))
        print(b.bind(mine) == b.lookup(mine))   # unregistered subclass: kept alive
    """)
    assert out.split() == ["41", "1", "True", "True", "True"]


def test_patching_a_base_takes_over_many_earlier_patches_of_its_subclasses():
    # Thousands of patched classes: a new patch finds exactly the patches below it (and
    # only those), and every bound instance keeps being reported wherever its patch went.
    out = python_output("""
        import _tarnwick_stream_debug as ts
        original = ts._get_bind_support_original_dealloc

        class Base: pass
        class Unrelated: pass
        log = []
        b = ts.Binder(log.append)
        subs, kept, handles = [], [], []
        for i in range(3000):
            sub = type(f"Sub{i}", (Base,), {})
            deeper = type(f"Deeper{i}", (sub,), {})
            ts.add_bind_support(sub)
            obj = deeper()
            h = b.bind(obj).handle
            ts.remove_bind_support(sub)
            if i % 2:
                kept.append(obj)
                handles.append(h)
                subs.append(sub)
            del obj, sub, deeper
        other = type("Other", (Unrelated,), {})
        ts.add_bind_support(other)
        b.bind(other())                      # an unrelated patch stays where it is
        print(len(log) == 1500 + 1, all(original(s) is not None for s in subs))
        log.clear()
        ts.add_bind_support(Base)
        h_base = b.bind(Base()).handle       # patches Base, taking over every Sub patch
        print(log == [h_base], original(Base) is not None)
        print(all(original(s) is None for s in subs), original(other) is not None)
        log.clear()
        kept.reverse()
        del kept[:]
        print(sorted(log) == sorted(handles))
        log.clear()
        late = [s() for s in subs[:100]]
        late_handles = [b.bind(o).handle for o in late]
        del late
        print(sorted(log) == sorted(late_handles), all(original(s) is None for s in subs))
    """, timeout=300)
    assert out.split() == ["True"] * 9


def test_native_patch_below_a_registered_base_blocks_it_only_while_bound():
    # An instance of a natively patched subtype (OSError frees its instances itself) keeps
    # its registered base unpatched while it is bound, however many other objects are.
    out = python_output("""
        import weakref
        import _tarnwick_stream_debug as ts
        original = ts._get_bind_support_original_dealloc

        class Held: pass
        ts.add_bind_support(Held)
        ts.add_bind_support(OSError)
        log = []
        b = ts.Binder(log.append)
        held = [Held() for _ in range(20_000)]
        for o in held:
            b.bind(o)
        del o
        errors = [OSError() for _ in range(3)]
        error_handles = [b.bind(e).handle for e in errors]   # patches OSError
        ts.add_bind_support(BaseException)
        for _ in range(2):
            # Exceptions refuse weak references: these are kept by the binder.
            kept = [b.bind(BaseException()) for _ in range(500)]
            print(original(BaseException) is None)
            errors.pop()                                       # one fewer bound OSError
        print(log == error_handles[:0:-1])
        log.clear()
        del errors[:]
        print(sorted(log) == error_handles[:1])
        x = BaseException()
        h = b.bind(x).handle                                   # no OSError bound any more
        print(original(BaseException) is not None, original(OSError) is None)
        del x
        print(log[-1] == h)
        log.clear()
        del held[:]
        print(len(log) == 20_000)
    """, timeout=300)
    assert out.split() == ["True"] * 8


def test_patched_classes_that_are_dropped_die_with_their_patch():
    out = python_output("""
        import gc, weakref
        import _tarnwick_stream_debug as ts
        original = ts._get_bind_support_original_dealloc

        class Base: pass
        log = []
        b = ts.Binder(log.append)
        # The patch's own weak reference, called by hand while its class lives: no effect.
        class Kept: pass
        ts.add_bind_support(Kept)
        kept = Kept()
        h_kept = b.bind(kept).handle
        for r in weakref.getweakrefs(Kept):
            if r.__callback__ is not None:
                r.__callback__(r)
                r.__callback__(None)
        del r
        print(original(Kept) is not None)
        del kept
        print(log == [h_kept])
        log.clear()
        refs = []
        for i in range(2000):
            cls = type(f"Fresh{i}", (Base,), {"__slots__": ()} if i % 2 else {})
            sub = type(f"Sub{i}", (cls,), {})
            ts.add_bind_support(cls)
            b.bind(sub())
            assert original(cls) is not None
            ts.remove_bind_support(cls)
            refs.append(weakref.ref(cls))
            del cls, sub
        gc.collect()
        print(len(log) == 2000, all(r() is None for r in refs))
        # New classes, some at reused addresses, are not patched; the base patches as new.
        fresh = [type(f"New{i}", (Base,), {}) for i in range(2000)]
        print(all(original(c) is None for c in fresh))
        ts.add_bind_support(Base)
        h = b.bind(fresh[0]()).handle
        print(log[-1] == h, original(Base) is not None)
    """, timeout=300)
    assert out.split() == ["True"] * 7


def test_class_at_the_address_of_a_dead_one_is_freed_by_its_own_bases():
    # Short-lived subclasses of two patched classes with different native bases (object,
    # and the exception base with a deallocator of its own), one after the other: a new
    # class often takes the address of a dead one, and each instance must still be freed
    # through its own chain (the exception's arguments released, its death reported).
    out = python_output("""
        import gc, os, sys
        import _tarnwick_stream_debug as ts

        class Plain: pass
        class Error(Exception): pass
        ts.add_bind_support(Plain)
        ts.add_bind_support(Error)
        log = []
        b = ts.Binder(log.append)
        b.bind(Plain()), b.bind(Error())
        sentinel = object()
        gc.collect()
        before = sys.getrefcount(sentinel)
        addresses, handles = set(), []
        for i in range(600):
            base = (Plain, Error)[i % 2]
            sub = type(f"Sub{i}", (base,), {})
            addresses.add(id(sub))
            for bound in (False, True):
                obj = sub(sentinel) if base is Error else sub()
                obj.attr = sentinel
                if bound:
                    handles.append(b.bind(obj).handle)
                del obj
            del sub
            gc.collect()
        # The sanitizer's allocator never reuses addresses.
        reused = len(addresses) < 300 or bool(os.environ.get("TARNWICK_SANITIZER_RUN"))
        print(reused, sys.getrefcount(sentinel) == before, log[2:] == handles)
    """, timeout=300)
    assert out.split() == ["True", "True", "True"]


def test_native_base_deallocator_replaced_later_is_the_one_called():
    # Other native code replaces the deallocator of a patched class's native base after
    # instances have been freed through it: later instances go to the new one.
    out = python_output("""
        import ctypes, sys
        import _tarnwick_stream_debug as ts

        class Error(Exception): pass
        ts.add_bind_support(Error)
        log = []
        b = ts.Binder(log.append)
        b.bind(Error())
        sentinel = object()
        before = sys.getrefcount(sentinel)
        for _ in range(10):
            Error(sentinel)
        slot = ctypes.c_void_p.from_address(id(Exception) + 48)  # tp_dealloc
        ours = slot.value
        inner = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(ours)  # keeps the GIL held
        calls = []

        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def wrapper(addr):
            calls.append(1)
            inner(addr)

        slot.value = ctypes.cast(wrapper, ctypes.c_void_p).value
        for _ in range(5):
            Error(sentinel)
        h = b.bind(Error(sentinel)).handle
        slot.value = ours
        print(len(calls), log[1:] == [h], sys.getrefcount(sentinel) == before)
    """)
    assert out.split() == ["6", "True", "True"]
