// Raising OSError for a failed open or connect the way Python's own functions do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick_stream {

// Raises the OSError subclass that matches err (FileNotFoundError for ENOENT,
// PermissionError for EACCES, ConnectionRefusedError for ECONNREFUSED, ...) with errno,
// filename and, as its strerror, message (which says what failed and why; a new
// reference is taken). filename may be null.
inline void set_os_error(int err, PyObject* message, PyObject* filename) {
    if (!message) return;  // building the message failed and set its own error
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "iOO", err, message,
                                          filename ? filename : Py_None);
    if (!exc) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

}  // namespace tarnwick_stream
