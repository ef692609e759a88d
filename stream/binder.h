// The native Binder: gives live objects stable Binding handles and reports their deaths,
// by one of three strategies (bind support, a weak reference with a callback, or
// keeping the object alive).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "identity_map.h"

namespace tarnwick_stream {

// One strategy-2 entry: both references are owned.
struct WeakBindingEntry {
    PyObject* weakref;  // weak reference to the bound object; its callback is a WeakBindingCallback
    PyObject* binding;
};

class Binder;

// What a binder's weak-reference callbacks know of it. The binder and each of its
// callbacks own one count; the binder clears `binder` as soon as it starts to go away.
// The interpreter clears a weak reference's callback field before it calls the callback
// and may hold several pending callbacks of one death, so the binder cannot reach its
// callbacks to detach them: they find out through this record instead.
struct BinderLink {
    Binder* binder;
    size_t refs;
};

// The native binder behind a tarnwick_stream.Binder object. It lives exactly as long as
// that object (created with it, deleted by its deallocator). All of it runs with the
// interpreter lock held.
class Binder {
public:
    // owner: the Python object that owns this binder (borrowed: it outlives the binder).
    explicit Binder(PyObject* owner) : owner_(owner) {}
    // Releases everything the binder holds (clear()).
    ~Binder();
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // The Python object that owns this binder.
    PyObject* owner() const { return owner_; }

    // New reference to a fresh Binding, or null with an exception set.
    PyObject* bind(PyObject* obj);
    // New reference to the object's Binding, or to None; never fails.
    PyObject* lookup(PyObject* obj);
    // Reports a death to on_delete; never raises, keeps a pending exception.
    void emit_delete(uint64_t handle);
    // A strategy-2 object has died: `weakref`, the weak reference whose callback ran,
    // is acted on only if it is still the entry's own.
    void on_weak_collect(PyObject* key, PyObject* weakref);
    // Counts an object bound through bind support (strategy 1), whose record bind support
    // keeps, and one whose death bind support has reported.
    void note_supported_binding() { ++supported_count_; }
    void forget_supported_binding() { --supported_count_; }

    // The delete callback (borrowed), or null when there is none.
    PyObject* on_delete() const { return on_delete_; }
    // Replaces the delete callback; null or None removes it. Takes a new reference.
    void set_on_delete(PyObject* callback);

    // The objects bound now (a weakly bound object that has died and awaits its
    // callback is not counted).
    size_t bound_count() const;

    // Releases everything the binder holds, in the order that keeps reports out.
    void clear();

private:
    PyObject* bind_with_weakref(PyObject* obj, PyObject* binding);
    PyObject* bind_fallback(PyObject* obj, PyObject* binding);

    // The binding of a bound object (borrowed), or null.
    PyObject* find_binding(PyObject* obj);

    PyObject* owner_;
    // Objects bound through bind support: their bindings are kept in bind support's records
    // (one table for every binder), this binder keeps their number.
    size_t supported_count_ = 0;
    identity_map<PyObject*> fallback_bindings;  // owned key -> owned Binding (kept alive)
    identity_map<WeakBindingEntry> weak_bindings;  // borrowed key -> entry (weak reference)
    PyObject* on_delete_ = nullptr;  // owned, may be null
    BinderLink* link = nullptr;      // owned count; null until the first weak-reference binding
};

// New WeakBindingCallback on the link (taking a count of it) for key, or null with an
// exception set.
PyObject* WeakBindingCallback_New(BinderLink* link, PyObject* key);
// Gives up one count of a link; the last one frees it.
void BinderLink_Release(BinderLink* link);

}  // namespace tarnwick_stream
