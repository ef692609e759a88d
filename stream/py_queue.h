// Python type tarnwick_stream.Queue: an object that owns one native queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "native_ptr.h"
#include "queue.h"

namespace tarnwick_stream {

struct PyQueue {
    PyObject_HEAD
    NativePtr<Queue> queue;  // set by tp_new, replaced by __init__, deleted by the deallocator
};

extern PyTypeObject Queue_Type;

inline bool Queue_Check(PyObject* obj) { return Py_IS_TYPE(obj, &Queue_Type); }

// The native queue of a Queue object. Re-initialising the object replaces it, so a
// caller keeps the object, not this pointer, across anything that may run Python code
// (a push's waits refuse the re-initialisation meanwhile).
inline Queue* Queue_get(PyObject* obj) { return reinterpret_cast<PyQueue*>(obj)->queue.get(); }

// The exit hook and the fork hook find Queue objects here (queue_hooks.cpp): every
// object is tracked from its allocation until it is freed. Interpreter lock held.
bool Queue_track(PyObject* obj);  // false with MemoryError
void Queue_untrack(PyObject* obj);

// Called once from module initialisation: prepares the target method names and
// registers the exit hook that drains every live queue before the interpreter ends,
// and the hook that resets them in a forked child.
int Queue_module_init(PyObject* module);

}  // namespace tarnwick_stream
