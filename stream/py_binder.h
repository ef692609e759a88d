// Python types tarnwick_stream.Binder, the object that owns a native Binder, and the
// hidden tarnwick_stream.WeakBindingCallback.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binder.h"
#include "native_ptr.h"

namespace tarnwick_stream {

struct PyBinder {
    PyObject_HEAD
    NativePtr<Binder> native;  // set by tp_new, deleted by the deallocator
    vectorcallfunc vectorcall;  // what calling the binder runs; null until initialised
};

// The weak-reference callback of one strategy-2 binding: owns a count of its binder's
// link and keeps the address of the bound object (used only as a map key). A link
// without a binder means the binder is gone: the callback then does nothing.
struct PyWeakBindingCallback {
    PyObject_HEAD
    BinderLink* link;
    PyObject* key;
};

extern PyTypeObject Binder_Type;
extern PyTypeObject WeakBindingCallback_Type;

// The native Binder of a tarnwick_stream.Binder object (or of an instance of a
// subclass). It stays the same for the object's whole life.
inline Binder* binder_of(PyObject* obj) {
    return reinterpret_cast<PyBinder*>(obj)->native.get();
}

// Entry points for other native code; TypeError "binder must be a Binder" otherwise.
PyObject* Binder_Bind(PyObject* binder, PyObject* obj);
PyObject* Binder_Lookup(PyObject* binder, PyObject* obj);

}  // namespace tarnwick_stream
