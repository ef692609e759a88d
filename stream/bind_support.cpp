// Bind support: registration, lazy patching of tp_dealloc and the patched deallocator.
//
// Patched slots keep pointing at binder_dealloc for as long as the patch exists: no
// temporary swap, so deaths nested inside another death, and deaths on other threads,
// always pass through it. For a class defined in Python, whose recorded deallocator is
// the interpreter's generic subtype_dealloc, binder_dealloc performs the generic
// deallocation itself (calling subtype_dealloc would find binder_dealloc again on its
// way up the type chain), and it guards deep chains with the interpreter's trashcan,
// which subtype_dealloc only enables for types whose slot holds subtype_dealloc.
#include "bind_support.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "py_binder.h"
#include "binding.h"
#include "identity_map.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

// One record per binder that bound an object through bind support; both owned.
struct BoundEntry {
    PyObject* binder;
    PyObject* binding;
};

// Process-global tables. Allocated once, when the module is loaded (so that the
// deallocation path reads them without an initialisation check), and never destroyed:
// deallocations can still reach them while the process exits.
auto& supported_table = *new identity_set<PyTypeObject*>();

identity_set<PyTypeObject*>& bind_supported_types() { return supported_table; }

// One patched type: the deallocator its slot held before, how many bound objects (keys
// of bound_entries) have their deaths reported by this patch, the ancestors under which
// patched_below lists it, and what holds the type (see hold_type).
struct PatchInfo {
    destructor previous;
    size_t bound;
    std::vector<PyTypeObject*> ancestors;
    PyObject* hold;
};

auto& patch_table = *new identity_map<PatchInfo, PyTypeObject*>();

identity_map<PatchInfo, PyTypeObject*>& dealloc_patches() { return patch_table; }

// For each type, the patched types strictly below it (the root type is left out: every
// type is below it and it is never patched). A new patch finds the patches it replaces
// here, without a walk over every patch made before.
auto& patched_below_table = *new identity_map<identity_set<PyTypeObject*>, PyTypeObject*>();

identity_map<identity_set<PyTypeObject*>, PyTypeObject*>& patched_below() {
    return patched_below_table;
}

// The records of one object, in binding order, in two words. Most objects are bound by
// one binder: its record is kept inline, so that binding allocates nothing here and the
// table stays small (it is the only table a bind through the patched slot writes to).
// The records of several binders are kept out of line.
class BoundRecords {
public:
    explicit BoundRecords(BoundEntry first) noexcept
        : binder_(first.binder), payload_(first.binding) {}
    BoundRecords(BoundRecords&& other) noexcept
        : binder_(other.binder_), payload_(std::exchange(other.payload_, nullptr)) {}
    BoundRecords& operator=(BoundRecords&& other) noexcept {
        if (this != &other) {
            delete many();
            binder_ = other.binder_;
            payload_ = std::exchange(other.payload_, nullptr);
        }
        return *this;
    }
    BoundRecords(const BoundRecords&) = delete;
    BoundRecords& operator=(const BoundRecords&) = delete;
    // Frees the out-of-line list; the references stay with whoever took them out.
    ~BoundRecords() { delete many(); }

    // Appends a record; throws std::bad_alloc (nothing changed then).
    void append(BoundEntry record) {
        if (std::vector<BoundEntry>* list = many()) {
            list->push_back(record);
            return;
        }
        auto* list = new std::vector<BoundEntry>{{binder_, static_cast<PyObject*>(payload_)}};
        try {
            list->push_back(record);
        } catch (...) {
            delete list;
            throw;
        }
        binder_ = nullptr;
        payload_ = list;
    }

    // The binding that `binder` made (borrowed), or null.
    PyObject* binding_of(PyObject* binder) const {
        if (binder_) return binder_ == binder ? static_cast<PyObject*>(payload_) : nullptr;
        for (const BoundEntry& record : *many())
            if (record.binder == binder) return record.binding;
        return nullptr;
    }

    // Calls f(record) for each record, in binding order.
    template <class F>
    void for_each(F&& f) {
        if (binder_) {
            BoundEntry record{binder_, static_cast<PyObject*>(payload_)};
            f(record);
            return;
        }
        for (BoundEntry& record : *many()) f(record);
    }

private:
    std::vector<BoundEntry>* many() const {
        return binder_ ? nullptr : static_cast<std::vector<BoundEntry>*>(payload_);
    }

    PyObject* binder_;  // the only record's binder; null when the records are out of line
    void* payload_;     // that record's binding, or the std::vector<BoundEntry> of records
};

static_assert(sizeof(BoundRecords) == 2 * sizeof(void*));

// Hashes an object's address so that objects near each other in memory (as objects
// allocated one after the other are) get buckets near each other: the address within its
// 512-byte block, in 16-byte steps, is added to a mix of the block's number. Binding and
// releasing such objects in order then walks the table in short runs instead of at random,
// while the blocks, and the starts of their runs, still spread over the whole table, also
// while it is small.
struct NearbyAddressHash {
    size_t operator()(const void* obj) const noexcept {
        auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj));
        return static_cast<size_t>(PyObjectIdentityHash{}(a >> 9) + ((a >> 4) & 0x1f));
    }
};

using BoundTable = tsl::robin_map<PyObject*, BoundRecords, NearbyAddressHash, PyObjectIdentityEqual>;

auto& bound_table = *new BoundTable();

BoundTable& bound_entries() { return bound_table; }

destructor cached_subtype_dealloc = nullptr;

// The interpreter's subtype_dealloc, found by probing a throw-away class. Null with an
// exception set if the probe class cannot be created.
destructor get_subtype_dealloc() {
    if (cached_subtype_dealloc) return cached_subtype_dealloc;
    PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}",
                                            "_BinderSubtypeProbe", &PyBaseObject_Type);
    if (!probe) return nullptr;
    cached_subtype_dealloc = reinterpret_cast<PyTypeObject*>(probe)->tp_dealloc;
    Py_DECREF(probe);
    return cached_subtype_dealloc;
}

bool is_heap(PyTypeObject* t) { return PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE); }

bool is_subtype_of(PyTypeObject* type, PyTypeObject* base) {
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (t == base) return true;
    return false;
}

bool has_patched_base(PyTypeObject* type) {
    auto& patches = dealloc_patches();
    for (PyTypeObject* t = type->tp_base; t; t = t->tp_base)
        if (patches.find(t) != patches.end()) return true;
    return false;
}

struct Patch {
    PyTypeObject* patched = nullptr;
    destructor previous = nullptr;
};

// The patched type's record together with the type, or nulls.
struct PatchRef {
    PyTypeObject* patched = nullptr;
    PatchInfo* info = nullptr;  // valid until the patch table changes
};

// The first patched type on the chain, starting with the type itself, looked up in the
// patch table level by level.
PatchRef find_patch_uncached(PyTypeObject* type) {
    auto& patches = dealloc_patches();
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (auto it = patches.find(t); it != patches.end()) return {t, &it.value()};
    return {};
}

// The base whose deallocator the generic deallocation chains to, and that deallocator.
struct NativeBase {
    PyTypeObject* type = nullptr;
    destructor dealloc = nullptr;
};

// Finds the levels whose part of the object the generic deallocation handles: from the
// object's own type up to (and including) the patched type, and above it every type whose
// slot is the generic deallocator. Without a patched type only the object's own type is
// such a level. A slot holding binder_dealloc above the patched type (a patch that moved
// up while a death was being reported, or another patch) is followed to the deallocator
// recorded for it, never called. Returns the nearest base with a deallocator of its own.
// Must run before any Python code can move a patch.
NativeBase find_native_base(PyTypeObject* type, PyTypeObject* patched, destructor subtype_dealloc) {
    auto& patches = dealloc_patches();
    PyTypeObject* t = type;
    bool below = true;
    for (; t->tp_base; t = t->tp_base) {
        if (!below) {
            destructor slot = t->tp_dealloc;
            if (slot == binder_dealloc) {
                auto it = patches.find(t);
                if (it != patches.end() && it->second.previous != subtype_dealloc)
                    return {t, it->second.previous};
            } else if (slot != subtype_dealloc) {
                return {t, slot};
            }
        }
        if (!patched || t == patched) below = false;
    }
    return {t, t->tp_dealloc};
}

// Whether a level below `base` adds __slots__ values of its own (see clear_slots).
bool has_slot_levels(PyTypeObject* type, PyTypeObject* base) {
    for (PyTypeObject* level = type; level && level != base; level = level->tp_base)
        if (Py_SIZE(level) && is_heap(level)) return true;
    return false;
}

// What deallocating and binding an instance of one type needs to know of the patches.
struct TypeFacts {
    PyTypeObject* patched = nullptr;  // the first patched type on the chain, or null
    PatchInfo* info = nullptr;        // its record, valid until the patch table changes
    // Generic deallocation (the patched type's previous deallocator is subtype_dealloc):
    // the base it chains to, and whether a level below that base has __slots__ values.
    bool generic = false;
    NativeBase native;
    bool slot_levels = false;
};

// The facts are needed on every deallocation of a patched type's instances and twice per
// bind, so they are kept in a small direct-mapped cache by type. They depend only on the
// patch table, on the chain of types from the type up to the patched type and the native
// base, and on the slots of the types above the patched one (immutable fields of the types
// aside). An entry keeps that chain with the slots of its types (all of them, to keep the
// check short), and the generation of the table, and serves only while all of them are
// the same: a class whose bases changed, a new type at the address of a dead one, or a
// slot that other native code replaced fails the check. Addresses of dead types are
// compared, never followed.
uint64_t patch_generation = 1;

// Every change of dealloc_patches (an entry added or removed) goes with a call: it
// invalidates the cache, and with it the record pointers the cache holds.
void patch_table_changed() { ++patch_generation; }

constexpr size_t kFactsCacheSize = 64;
constexpr int kFactsCacheLevels = 8;  // types with a longer chain are looked up each time

struct FactsCacheEntry {
    uint64_t generation = 0;  // 0: empty
    int top = 0;              // index of the highest level the facts depend on
    TypeFacts facts;
    struct Level {
        PyTypeObject* type;
        destructor slot;
    } levels[kFactsCacheLevels];  // levels[0] is the type itself, each next its tp_base
};

FactsCacheEntry facts_cache[kFactsCacheSize];

FactsCacheEntry& facts_cache_slot(PyTypeObject* type) {
    auto a = reinterpret_cast<uintptr_t>(type);
    return facts_cache[((a >> 4) ^ (a >> 12)) & (kFactsCacheSize - 1)];
}

TypeFacts find_type_facts_uncached(PyTypeObject* type) {
    TypeFacts facts;
    PatchRef ref = find_patch_uncached(type);
    if (!ref.patched) return facts;
    facts.patched = ref.patched;
    facts.info = ref.info;
    destructor subtype_dealloc = cached_subtype_dealloc;
    facts.generic = ref.info->previous == subtype_dealloc || ref.info->previous == binder_dealloc;
    if (facts.generic) {
        facts.native = find_native_base(type, ref.patched, subtype_dealloc);
        facts.slot_levels = has_slot_levels(type, facts.native.type);
    }
    // The chain up to the patched type, and on to the native base when that is higher.
    FactsCacheEntry::Level levels[kFactsCacheLevels];
    int patched_at = -1, top = -1, i = 0;
    for (PyTypeObject* t = type; t && i < kFactsCacheLevels; t = t->tp_base, ++i) {
        levels[i] = {t, t->tp_dealloc};
        if (t == ref.patched) patched_at = i;
        if (patched_at >= 0 && (!facts.generic || t == facts.native.type)) {
            top = i;
            break;
        }
    }
    if (top < 0) return facts;
    FactsCacheEntry& entry = facts_cache_slot(type);
    entry.generation = patch_generation;
    entry.top = top;
    entry.facts = facts;
    std::copy(levels, levels + top + 1, entry.levels);
    return facts;
}

// The cached facts of `type`, or null when the cache holds none that are still true.
inline const TypeFacts* cached_type_facts(PyTypeObject* type) {
    const FactsCacheEntry& entry = facts_cache_slot(type);
    if (entry.generation != patch_generation || entry.levels[0].type != type) return nullptr;
    PyTypeObject* t = type;
    for (int i = 1; i <= entry.top; ++i) {
        t = t->tp_base;
        if (t != entry.levels[i].type || t->tp_dealloc != entry.levels[i].slot) return nullptr;
    }
    return &entry.facts;
}

inline TypeFacts find_type_facts(PyTypeObject* type) {
    if (const TypeFacts* facts = cached_type_facts(type)) return *facts;
    return find_type_facts_uncached(type);
}

// The first patched type on the chain, starting with the type itself, and the deallocator
// its slot held before.
Patch find_patch(PyTypeObject* type) {
    TypeFacts facts = find_type_facts(type);
    return {facts.patched, facts.info ? facts.info->previous : nullptr};
}

// The record of that same patch, or null; valid until the patch table changes.
PatchInfo* find_patch_info(PyTypeObject* type) { return find_type_facts(type).info; }

void index_patch(PyTypeObject* type, PatchInfo& info) {
    auto& below = patched_below();
    info.ancestors.clear();
    for (PyTypeObject* t = type->tp_base; t && t->tp_base; t = t->tp_base) {
        below[t].insert(type);
        info.ancestors.push_back(t);
    }
}

void unindex_patch(PyTypeObject* type, PatchInfo& info) {
    auto& below = patched_below();
    for (PyTypeObject* t : info.ancestors) {
        auto it = below.find(t);
        if (it == below.end()) continue;
        it.value().erase(type);
        if (it->second.empty()) below.erase(it);
    }
    info.ancestors.clear();
}

// The patched types strictly below `type`, copied: the callers change the index.
std::vector<PyTypeObject*> patched_descendants(PyTypeObject* type) {
    std::vector<PyTypeObject*> found;
    auto& below = patched_below();
    if (auto it = below.find(type); it != below.end())
        for (PyTypeObject* t : it->second)
            if (is_subtype_of(t, type)) found.push_back(t);
    return found;
}

// Adds a count of bound objects to the patch that reports the deaths of `type`'s
// instances, or takes one away.
void count_bound(PyTypeObject* type, bool add) {
    PatchInfo* info = find_patch_info(type);
    if (!info) return;
    if (add)
        ++info->bound;
    else if (info->bound)
        --info->bound;
}

// A class defined in Python that dies takes its patch with it: nothing can be bound
// through it any more (its instances and subclasses hold it alive), and the address may
// be reused by a new class. Called with the dead weak reference of the patch; `key` is
// the class's address.
PyObject* patched_type_died(PyObject* key, PyObject* weakref) {
    auto* type = static_cast<PyTypeObject*>(PyLong_AsVoidPtr(key));
    auto& patches = dealloc_patches();
    auto it = patches.find(type);
    // Only the patch this weak reference was made for, and only once the class is dead:
    // the callback is reachable from Python and can be called by hand.
    if (it != patches.end() && it->second.hold == weakref &&
        PyWeakref_GetObject(weakref) == Py_None) {
        PatchInfo info = std::move(it.value());
        patches.erase(it);
        patch_table_changed();
        unindex_patch(type, info);
        Py_DECREF(info.hold);
    }
    Py_RETURN_NONE;
}

PyMethodDef patched_type_died_def = {"_patched_type_died", patched_type_died, METH_O, nullptr};

// What a patch holds of its type. A class defined in Python is held by a weak reference
// whose callback removes the patch when the class dies, so that classes created, bound
// and dropped in great numbers do not stay for good. Native types never die: they are
// held by a strong reference, as is a class for which no weak reference can be made
// (memory exhaustion only).
PyObject* hold_type(PyTypeObject* type) {
    if (is_heap(type)) {
        PyObject* key = PyLong_FromVoidPtr(type);
        PyObject* callback = key ? PyCFunction_New(&patched_type_died_def, key) : nullptr;
        Py_XDECREF(key);
        PyObject* ref = callback ? PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), callback)
                                 : nullptr;
        Py_XDECREF(callback);
        if (ref) return ref;
        PyErr_Clear();
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(type));
}

// Takes away the patches strictly below `type` (which is about to be patched): their
// slots get their previous deallocators back and their counts of bound objects go to
// the caller, who hands them to the new patch. What held the patched types is appended
// to `released`; the caller releases it once the table is consistent again (releasing a
// type can run Python code).
size_t unpatch_descendants(PyTypeObject* type, std::vector<PyObject*>& released) {
    auto& patches = dealloc_patches();
    size_t bound = 0;
    for (PyTypeObject* patched : patched_descendants(type)) {
        auto it = patches.find(patched);
        if (it == patches.end()) continue;
        PatchInfo info = std::move(it.value());
        patches.erase(it);
        patch_table_changed();
        unindex_patch(patched, info);
        bound += info.bound;
        patched->tp_dealloc = info.previous;
        PyType_Modified(patched);
        released.push_back(info.hold);
    }
    return bound;
}

void install_patch(PyTypeObject* type, size_t bound) {
    PyObject* hold = hold_type(type);
    auto [it, inserted] =
        dealloc_patches().emplace(type, PatchInfo{type->tp_dealloc, bound, {}, hold});
    patch_table_changed();
    index_patch(type, it.value());
    type->tp_dealloc = binder_dealloc;
    PyType_Modified(type);
}

// True for types whose exact instances CPython 3.12 may free through specialised paths
// that never call tp_dealloc; a patched slot would miss their deaths.
// Tuples are also moved by the resize that builds them (tuple(generator)), and the
// collector lets Python code reach a tuple while it is built.
bool freed_behind_slot(PyTypeObject* type) {
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type ||
           type == &PyTuple_Type;
}

// Whether the deallocation of an instance of `type` reaches the slot of its ancestor
// `supported`: every type below it must run the generic deallocator (which walks up to
// the slot) or already hold ours. A native subtype with a deallocator of its own may free
// the object without ever calling up, and its records would outlive it.
bool reaches_slot_of(PyTypeObject* type, PyTypeObject* supported, destructor subtype_dealloc) {
    for (PyTypeObject* t = type; t != supported; t = t->tp_base)
        if (t->tp_dealloc != subtype_dealloc && t->tp_dealloc != binder_dealloc) return false;
    return true;
}

// Whether taking away the patches below `type` (as patching it does) leaves every bound
// instance reported. A patch whose instances would no longer reach `type`'s slot (it did
// not give way to the generic deallocator, or a deallocator of its own stands between)
// may only go while none of its instances is bound.
bool descendants_reach_slot_of(PyTypeObject* type, destructor subtype_dealloc) {
    auto& below = patched_below();
    auto found = below.find(type);
    if (found == below.end()) return true;
    auto& patches = dealloc_patches();
    for (PyTypeObject* patched : found->second) {
        auto it = patches.find(patched);
        if (it == patches.end() || !is_subtype_of(patched, type)) continue;
        const PatchInfo& info = it->second;
        if (info.previous == subtype_dealloc &&
            reaches_slot_of(patched->tp_base, type, subtype_dealloc))
            continue;
        if (info.bound) return false;
    }
    return true;
}

// Tells every binder that bound the object through bind support, in binding order. The
// records leave the table first, so nothing that runs below can see or extend them.
void report_bound_death(PyObject* obj) {
    auto& entries = bound_entries();
    auto it = entries.find(obj);
    if (it == entries.end()) return;
    BoundRecords records = std::move(it.value());
    entries.erase(it);
    count_bound(Py_TYPE(obj), false);
    records.for_each([](BoundEntry& record) {
        Binder* binder = binder_of(record.binder);
        binder->forget_supported_binding();
        binder->emit_delete(Binding_Handle(record.binding));
        Py_DECREF(record.binding);
        Py_DECREF(record.binder);  // may free the binder
    });
}

// On the path of every deallocation of a patched type's instances: most of them are not
// bound, and while nothing is bound at all there is nothing to look up.
inline void report_death(PyObject* obj) {
    if (!bound_entries().empty()) report_bound_death(obj);
}

// Clears the __slots__ values a heap type added (what subtype_dealloc does per type).
void clear_slots(PyTypeObject* type, PyObject* self) {
    if (!is_heap(type)) return;
    Py_ssize_t n = Py_SIZE(type);
    auto* mp = reinterpret_cast<PyMemberDef*>(reinterpret_cast<char*>(type) +
                                              Py_TYPE(type)->tp_basicsize);
    for (Py_ssize_t i = 0; i < n; ++i, ++mp) {
        if (mp->type == Py_T_OBJECT_EX && !(mp->flags & Py_READONLY)) {
            auto** addr = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + mp->offset);
            if (PyObject* value = *addr) {
                *addr = nullptr;
                Py_DECREF(value);
            }
        }
    }
}

void gc_track(PyObject* obj) {
    if (!PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
}

// PyObject_GC_UnTrack checks itself whether the object is tracked.
void gc_untrack(PyObject* obj) { PyObject_GC_UnTrack(obj); }

// PyObject_IS_GC, without the call.
bool object_is_gc(PyTypeObject* type, PyObject* obj) {
    return PyType_IS_GC(type) && (!type->tp_is_gc || type->tp_is_gc(obj));
}

// PyObject_ClearWeakRefs, not called when the list is empty (the common case). The list
// head sits at tp_weaklistoffset, also for managed weak references (a negative offset
// into the pre-header); only a static type object keeps it elsewhere.
void clear_weakrefs(PyObject* self, PyTypeObject* type) {
    auto** list = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                               type->tp_weaklistoffset);
    if (*list || PyType_Check(self)) PyObject_ClearWeakRefs(self);
}

// The generic deallocation of an instance of a class defined in Python, as the
// interpreter's subtype_dealloc performs it, for the levels below `base`, whose
// deallocator it then calls. `continuation`: the object's own type runs subtype_dealloc,
// which has already done its part (finalizer included) for the levels below the patched
// type before it chained to the patched slot. All of this is read by the caller before
// any Python code ran: a patch may move while the death is reported.
void generic_dealloc(PyObject* self, NativeBase native, bool slot_levels, bool continuation) {
    PyTypeObject* type = Py_TYPE(self);
    PyTypeObject* base = native.type;

    if (!PyType_IS_GC(type)) {
        if (!continuation) {
            if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
            if (type->tp_del) {
                type->tp_del(self);
                if (Py_REFCNT(self) > 0) return;
            }
            // The finalizer may have bound the object again: it dies all the same.
            if (type->tp_finalize || type->tp_del) report_death(self);
        }
        type = Py_TYPE(self);
        bool type_needs_decref = is_heap(type) && !is_heap(base);
        native.dealloc(self);
        if (type_needs_decref) Py_DECREF(type);
        return;
    }

    // Untracked by the caller (binder_dealloc) already.
    bool has_finalizer = !continuation && (type->tp_finalize || type->tp_del);
    if (!continuation && type->tp_finalize) {
        gc_track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected, stays tracked
        gc_untrack(self);
    }
    if (type->tp_weaklistoffset && !base->tp_weaklistoffset) clear_weakrefs(self, type);
    if (!continuation && type->tp_del) {
        gc_track(self);
        type->tp_del(self);
        if (Py_REFCNT(self) > 0) return;  // resurrected
        gc_untrack(self);
    }
    // The finalizer may have bound the object again: it dies all the same.
    if (has_finalizer) report_death(self);
    if (has_finalizer && type->tp_weaklistoffset && !base->tp_weaklistoffset) {
        // Weak references made by the finalizer are cleared without their callbacks,
        // which could see a half-destroyed object. The list sits at tp_weaklistoffset,
        // also for managed weak references (a negative offset into the pre-header).
        auto** list = reinterpret_cast<PyWeakReference**>(reinterpret_cast<char*>(self) +
                                                          type->tp_weaklistoffset);
        while (*list) _PyWeakref_ClearRef(*list);
    }
    if (slot_levels)
        for (PyTypeObject* level = type; level && level != base; level = level->tp_base)
            if (Py_SIZE(level)) clear_slots(level, self);
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // On the way here subtype_dealloc has freed it already (and cleared the pointer).
        if (!continuation) _PyObject_ClearManagedDict(self);
    } else if (type->tp_dictoffset && !base->tp_dictoffset) {
        PyObject** dictptr = _PyObject_GetDictPtr(self);
        if (dictptr && *dictptr) {
            PyObject* dict = *dictptr;
            *dictptr = nullptr;
            Py_DECREF(dict);
        }
    }
    type = Py_TYPE(self);
    if (PyType_IS_GC(base)) gc_track(self);
    // The type must not be read after the base deallocator: it may free the type.
    bool type_needs_decref = is_heap(type) && !is_heap(base);
    native.dealloc(self);
    if (type_needs_decref) Py_DECREF(type);
}

// Assigning __class__ to an object, or __bases__ to a class, can take a bound object out
// of the reach of the patched slot that would report its death, without any deallocation:
// its records would outlive it. The setters of the two descriptors are wrapped once, at
// the first patch, so that every such assignment passes through the checks below (the
// descriptors themselves stay in place, and so does everything else they do).
setter original_set_class = nullptr;
setter original_set_bases = nullptr;
PyGetSetDef guarded_class_getset;
PyGetSetDef guarded_bases_getset;

// Moves the count of one bound object from the patch that reports `from`'s instances to
// the one that reports `to`'s.
void move_count(PyTypeObject* from, PyTypeObject* to) {
    count_bound(from, false);
    count_bound(to, true);
}

// A bound object may only change to a class whose deallocation reaches a patched slot; it
// is refused otherwise (the object would die unseen and its records would stay).
int guarded_set_class(PyObject* self, PyObject* value, void* closure) {
    auto& entries = bound_entries();
    if (entries.empty() || !value || !PyType_Check(value) || entries.find(self) == entries.end())
        return original_set_class(self, value, closure);
    auto* from = Py_TYPE(self);
    auto* to = reinterpret_cast<PyTypeObject*>(value);
    Patch patch = find_patch(to);
    if (!patch.patched || !reaches_slot_of(to, patch.patched, cached_subtype_dealloc)) {
        PyErr_Format(PyExc_TypeError,
                     "__class__ assignment: this '%.200s' object is bound by a Binder through "
                     "its deallocation, and the death of a '%.200s' object would not be "
                     "reported",
                     from->tp_name, to->tp_name);
        return -1;
    }
    move_count(from, to);
    int rc = original_set_class(self, value, closure);
    if (rc < 0) move_count(to, Py_TYPE(self));
    return rc;
}

// Whether some bound object is an instance of `type` (or of a subclass) whose death no
// patched slot would report.
bool strands_bound_instances(PyTypeObject* type) {
    for (auto& entry : bound_entries()) {
        PyTypeObject* t = Py_TYPE(entry.first);
        if (!is_subtype_of(t, type)) continue;
        Patch patch = find_patch(t);
        if (!patch.patched || !reaches_slot_of(t, patch.patched, cached_subtype_dealloc))
            return true;
    }
    return false;
}

// A class that changes its bases may leave (or enter) the subtree of a patched type. The
// patches at or below it are indexed again under their new ancestors; if bound instances
// of the class would no longer reach a patched slot, the class is patched itself. The
// counts of bound objects are then taken again from the records. All of this happens only
// on a change of bases while patches exist.
int guarded_set_bases(PyObject* self, PyObject* value, void* closure) {
    auto& patches = dealloc_patches();
    if (patches.empty() || !PyType_Check(self)) return original_set_bases(self, value, closure);
    auto* type = reinterpret_cast<PyTypeObject*>(self);
    std::vector<PyTypeObject*> moved = patched_descendants(type);
    moved.push_back(type);
    int rc = original_set_bases(self, value, closure);
    if (rc < 0) return rc;
    for (PyTypeObject* t : moved) {
        auto it = patches.find(t);
        if (it == patches.end()) continue;
        unindex_patch(t, it.value());
        index_patch(t, it.value());
    }
    if (bound_entries().empty()) return 0;
    if (patches.find(type) == patches.end() && strands_bound_instances(type))
        install_patch(type, 0);
    for (auto it = patches.begin(); it != patches.end(); ++it) it.value().bound = 0;
    for (auto& entry : bound_entries()) count_bound(Py_TYPE(entry.first), true);
    return 0;
}

// Replaces the setter of the getset descriptor `name` of `owner` by `wrapper`, keeping the
// original in `original`.
bool wrap_setter(PyTypeObject* owner, const char* name, PyGetSetDef& copy, setter wrapper,
                 setter& original) {
    PyObject* dict = PyType_GetDict(owner);
    if (!dict) return false;
    PyObject* descr = PyDict_GetItemString(dict, name);
    bool ok = descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type);
    if (ok) {
        auto* getset = reinterpret_cast<PyGetSetDescrObject*>(descr);
        copy = *getset->d_getset;
        original = copy.set;
        copy.set = wrapper;
        getset->d_getset = &copy;
    }
    Py_DECREF(dict);
    if (!ok)
        PyErr_Format(PyExc_RuntimeError, "Binder cannot guard %s.%s", owner->tp_name, name);
    return ok;
}

bool guard_class_changes() {
    if (!original_set_class &&
        !wrap_setter(&PyBaseObject_Type, "__class__", guarded_class_getset, guarded_set_class,
                     original_set_class))
        return false;
    if (!original_set_bases &&
        !wrap_setter(&PyType_Type, "__bases__", guarded_bases_getset, guarded_set_bases,
                     original_set_bases))
        return false;
    return true;
}

}  // namespace

bool AddBindSupport(PyTypeObject* type) {
    if (bind_supported_types().insert(type).second) Py_INCREF(type);
    return true;
}

bool RemoveBindSupport(PyTypeObject* type) {
    if (bind_supported_types().erase(type)) Py_DECREF(type);
    return true;
}

bool GetExactBindSupportOriginalDealloc(PyTypeObject* type, destructor* out) {
    auto& patches = dealloc_patches();
    auto it = patches.find(type);
    if (it == patches.end()) return false;
    *out = it->second.previous;
    return true;
}

PyTypeObject* find_bind_supported_type(PyTypeObject* type) {
    auto& supported = bind_supported_types();
    if (supported.empty()) return nullptr;
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (supported.find(t) != supported.end()) return t;
    return nullptr;
}

bool patch_dealloc(PyTypeObject* type) {
    auto& patches = dealloc_patches();
    if (patches.find(type) != patches.end()) return true;
    if (has_patched_base(type)) return true;
    if (!type->tp_dealloc) {
        PyErr_Format(PyExc_TypeError, "type '%.200s' has no tp_dealloc", type->tp_name);
        return false;
    }
    if (!type->tp_base) {
        PyErr_SetString(PyExc_TypeError, "Binder cannot patch the root object type");
        return false;
    }
    if (freed_behind_slot(type)) {
        PyErr_Format(PyExc_TypeError,
                     "Binder cannot patch type '%.200s': CPython frees or moves its exact "
                     "instances through specialised paths that bypass tp_dealloc, so their "
                     "deaths could not be reported",
                     type->tp_name);
        return false;
    }
    if (!get_subtype_dealloc() || !guard_class_changes()) return false;
    std::vector<PyObject*> released;
    size_t bound = unpatch_descendants(type, released);
    install_patch(type, bound);
    for (PyObject* hold : released) Py_DECREF(hold);
    return true;
}

bool bind_support_bind(Binder* binder, PyObject* obj, PyObject* binding, PyObject** result) {
    PyTypeObject* supported = find_bind_supported_type(Py_TYPE(obj));
    if (!supported) return false;
    // The root type is refused for every instance, native or not (patch_dealloc raises).
    // A type whose exact instances bypass its slot is refused for them alone: instances of
    // its subclasses that are not registered themselves go to the other strategies.
    if (supported->tp_base && freed_behind_slot(supported) && Py_TYPE(obj) != supported)
        return false;
    bool root = !supported->tp_base;
    destructor subtype_dealloc = get_subtype_dealloc();
    if (!subtype_dealloc) {
        Py_DECREF(binding);
        *result = nullptr;
        return true;
    }
    // The slot that will report this death: the registered type's, or that of its nearest
    // patched ancestor, which patch_dealloc leaves in place.
    PyTypeObject* patched = find_type_facts(supported).patched;
    if (!root) {
        if (!reaches_slot_of(Py_TYPE(obj), patched ? patched : supported, subtype_dealloc))
            return false;
        if (!patched && !descendants_reach_slot_of(supported, subtype_dealloc)) return false;
    }
    // With a patch at or above the registered type there is nothing to patch.
    if (!patched && !patch_dealloc(supported)) {
        Py_DECREF(binding);
        *result = nullptr;
        return true;
    }
    BoundEntry record{binder->owner(), binding};
    bool first_record = false;
    try {
        auto [it, inserted] = bound_entries().try_emplace(obj, record);
        if (!inserted) it.value().append(record);
        first_record = inserted;
    } catch (const std::bad_alloc&) {
        Py_DECREF(binding);
        PyErr_NoMemory();
        *result = nullptr;
        return true;
    }
    // The record owns a reference to each; the bind's own reference to the binding is the
    // result.
    Py_INCREF(record.binder);
    Py_INCREF(record.binding);
    binder->note_supported_binding();
    if (first_record) count_bound(Py_TYPE(obj), true);
    *result = binding;
    return true;
}

// The binding that `binder` made for `obj` through bind support (borrowed), or null.
PyObject* find_supported_binding(PyObject* binder, PyObject* obj) {
    auto& entries = bound_entries();
    auto it = entries.find(obj);
    return it == entries.end() ? nullptr : it->second.binding_of(binder);
}

void binder_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    // Everything about the patch is read before any Python code can run.
    TypeFacts facts = find_type_facts(type);
    destructor subtype_dealloc = cached_subtype_dealloc;
    // Called straight by the interpreter (or by its trashcan), not from a subclass's
    // subtype_dealloc or from another wrapper.
    bool top_level = type->tp_dealloc == binder_dealloc;
    bool continuation = type->tp_dealloc == subtype_dealloc;
    bool gc = object_is_gc(type, obj);
    // Generic deallocation for classes defined in Python, and for the state the patch
    // bookkeeping never produces (no patched type on the chain); never a call back into
    // this function.
    bool generic = !facts.patched || facts.generic;
    if (!facts.patched) {
        facts.native = find_native_base(type, nullptr, subtype_dealloc);
        facts.slot_levels = has_slot_levels(type, facts.native.type);
    }
    destructor previous = facts.patched ? facts.info->previous : nullptr;
    if (gc) gc_untrack(obj);

    // The trashcan bounds the depth of nested deallocations: past a fixed depth the
    // object is put aside (it must be untracked for that) and deallocated later through
    // its type's slot, which is this function again.
    PyThreadState* tstate = nullptr;
    if (gc && top_level) {
        tstate = PyThreadState_Get();
        if (_PyTrash_begin(tstate, obj)) return;
    }

    report_death(obj);

    if (generic) {
        generic_dealloc(obj, facts.native, facts.slot_levels, continuation);
    } else {
        // A native deallocator expects a tracked object, as the interpreter hands it over;
        // it untracks it itself.
        if (gc) gc_track(obj);
        previous(obj);
    }

    if (tstate) _PyTrash_end(tstate);
}

namespace {

// The argument of the module function `function` as a type; null with TypeError
// "<function> takes a type" when it is none.
PyTypeObject* type_argument(PyObject* cls, const char* function) {
    if (PyType_Check(cls)) return reinterpret_cast<PyTypeObject*>(cls);
    PyErr_Format(PyExc_TypeError, "%s takes a type", function);
    return nullptr;
}

}  // namespace

PyObject* py_add_bind_support(PyObject*, PyObject* cls) {
    PyTypeObject* type = type_argument(cls, "add_bind_support");
    if (!type) return nullptr;
    AddBindSupport(type);
    Py_RETURN_NONE;
}

PyObject* py_remove_bind_support(PyObject*, PyObject* cls) {
    PyTypeObject* type = type_argument(cls, "remove_bind_support");
    if (!type) return nullptr;
    RemoveBindSupport(type);
    Py_RETURN_NONE;
}

PyObject* py_get_bind_support_original_dealloc(PyObject*, PyObject* cls) {
    PyTypeObject* type = type_argument(cls, "_get_bind_support_original_dealloc");
    if (!type) return nullptr;
    destructor previous = nullptr;
    if (GetExactBindSupportOriginalDealloc(type, &previous))
        return PyLong_FromVoidPtr(reinterpret_cast<void*>(previous));
    Py_RETURN_NONE;
}

}  // namespace tarnwick_stream
