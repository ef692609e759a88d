// Native operations of the Binder.
#include "binder.h"

#include <new>
#include <utility>

#include "bind_support.h"
#include "binding.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

// A weak reference may outlive its entry (Python code can keep it): its callback then
// finds no entry of its own (see on_weak_collect) and does nothing.
void release_weak_entry(const WeakBindingEntry& entry) {
    Py_DECREF(entry.weakref);
    Py_DECREF(entry.binding);
}

}  // namespace

void BinderLink_Release(BinderLink* link) {
    if (--link->refs == 0) delete link;
}

Binder::~Binder() { clear(); }

PyObject* Binder::find_binding(PyObject* obj) {
    if (supported_count_)
        if (PyObject* binding = find_supported_binding(owner_, obj)) return binding;
    if (auto it = fallback_bindings.find(obj); it != fallback_bindings.end()) return it->second;
    if (auto it = weak_bindings.find(obj); it != weak_bindings.end()) {
        // A dead object whose callback has not run yet is no longer bound.
        if (PyWeakref_GetObject(it->second.weakref) == obj) return it->second.binding;
    }
    return nullptr;
}

PyObject* Binder::lookup(PyObject* obj) {
    PyObject* binding = find_binding(obj);
    return Py_NewRef(binding ? binding : Py_None);
}

PyObject* Binder::bind(PyObject* obj) {
    if (find_binding(obj)) {
        PyErr_SetString(PyExc_RuntimeError, "object is already bound");
        return nullptr;
    }
    // The handle is used up from here on, whatever happens next.
    uint64_t handle = next_binding_handle++;
    PyObject* binding = Binding_New(handle);
    if (!binding) return nullptr;

    PyObject* result = nullptr;
    if (bind_support_bind(this, obj, binding, &result)) return result;

    // Types without weak-reference support go straight to the fallback: trying first
    // would only build and discard a TypeError.
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj))) return bind_fallback(obj, binding);
    result = bind_with_weakref(obj, binding);
    if (result) {
        Py_DECREF(binding);
        return result;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return bind_fallback(obj, binding);
    }
    Py_DECREF(binding);
    return nullptr;
}

PyObject* Binder::bind_with_weakref(PyObject* obj, PyObject* binding) {
    if (!link) {
        link = new (std::nothrow) BinderLink{this, 1};
        if (!link) return PyErr_NoMemory();
    }
    PyObject* callback = WeakBindingCallback_New(link, obj);
    if (!callback) return nullptr;
    PyObject* weakref = PyWeakref_NewRef(obj, callback);
    Py_DECREF(callback);
    if (!weakref) return nullptr;
    WeakBindingEntry entry{weakref, Py_NewRef(binding)};
    auto [it, inserted] = weak_bindings.try_emplace(obj, entry);
    if (!inserted) {
        // A dead object at the same address whose callback has not run yet.
        WeakBindingEntry old = it->second;
        it.value() = entry;
        release_weak_entry(old);
    }
    return Py_NewRef(binding);
}

PyObject* Binder::bind_fallback(PyObject* obj, PyObject* binding) {
    auto [it, inserted] = fallback_bindings.try_emplace(obj, binding);
    if (inserted) {
        Py_INCREF(obj);
        Py_INCREF(binding);
        return binding;
    }
    PyObject* stored = Py_NewRef(it->second);
    Py_DECREF(binding);
    return stored;
}

void Binder::emit_delete(uint64_t handle) {
    if (!on_delete_ || _Py_IsFinalizing()) return;
    PyObject* number = PyLong_FromUnsignedLongLong(handle);
    if (!number) {
        PyErr_Clear();
        return;
    }
    // The callback may replace on_delete while it runs: keep it alive for the call.
    PyObject* callback = Py_NewRef(on_delete_);
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallOneArg(callback, number);
    Py_XDECREF(result);
    if (!result) PyErr_Clear();
    PyErr_SetRaisedException(saved);
    Py_DECREF(callback);
    Py_DECREF(number);
}

void Binder::on_weak_collect(PyObject* key, PyObject* weakref) {
    auto it = weak_bindings.find(key);
    // A callback whose entry was dropped or replaced (by a new object at the same address)
    // is not the entry's: the weak reference it is called with is alive during the call,
    // so it cannot share an address with the entry's own.
    if (it == weak_bindings.end() || it->second.weakref != weakref) return;
    // The callback object is reachable from Python and can be called by hand while the
    // object lives; a real death has cleared the weak reference before callbacks run.
    if (PyWeakref_GetObject(weakref) != Py_None) return;
    WeakBindingEntry entry = it->second;
    weak_bindings.erase(it);
    uint64_t handle = Binding_Handle(entry.binding);
    release_weak_entry(entry);
    emit_delete(handle);
}

void Binder::set_on_delete(PyObject* callback) {
    PyObject* old = on_delete_;
    on_delete_ = (callback && callback != Py_None) ? Py_NewRef(callback) : nullptr;
    Py_XDECREF(old);
}

size_t Binder::bound_count() const {
    size_t bound = supported_count_ + fallback_bindings.size();
    for (const auto& kv : weak_bindings)
        if (PyWeakref_GetObject(kv.second.weakref) == kv.first) ++bound;
    return bound;
}

void Binder::clear() {
    // No weak callback reaches this binder from here on, pending or not, and no report
    // can start.
    if (BinderLink* l = std::exchange(link, nullptr)) {
        l->binder = nullptr;
        BinderLink_Release(l);
    }
    PyObject* callback = std::exchange(on_delete_, nullptr);

    // Bindings made through bind support need nothing here: their records hold the
    // Python object that owns this binder, so none is left by now.
    // Each map is emptied (its entries moved out, its memory given back) before its
    // references are released: releasing can run arbitrary code that may come back to
    // this binder.
    {
        identity_map<WeakBindingEntry> weak;
        weak.swap(weak_bindings);
        for (auto& kv : weak) release_weak_entry(kv.second);
    }
    {
        identity_map<PyObject*> kept;
        kept.swap(fallback_bindings);
        for (auto& kv : kept) {
            Py_DECREF(kv.first);
            Py_DECREF(kv.second);
        }
    }
    Py_XDECREF(callback);
}

}  // namespace tarnwick_stream
