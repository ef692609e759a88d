// Python type tarnwick_stream.Persister: the object that owns a native Persister.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "native_ptr.h"
#include "persister.h"

namespace tarnwick_stream {

struct PyPersister {
    PyObject_HEAD
    NativePtr<Persister> native;  // set by tp_new, deleted by the deallocator
};

extern PyTypeObject Persister_Type;

inline bool Persister_Check(PyObject* obj) { return Py_IS_TYPE(obj, &Persister_Type); }

// The native Persister of a tarnwick_stream.Persister object. It stays the same for the
// object's whole life (initialisation fills it in place), so a holder of a reference to
// the object may keep the pointer.
inline Persister* persister_of(PyObject* obj) {
    return reinterpret_cast<PyPersister*>(obj)->native.get();
}

}  // namespace tarnwick_stream
