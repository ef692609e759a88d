// Methods several types share: the with-statement protocol of the types that own a
// resource (__enter__ returns the object itself; __exit__ closes it and returns None,
// so that an exception raised in the with block passes through), and __init__ as a
// method whose doc carries the constructor's signature.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "docstrings.h"

namespace tarnwick_stream {

inline PyObject* context_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Close: the type's close method (METH_NOARGS).
template <PyObject* (*Close)(PyObject*, PyObject*)>
PyObject* context_exit(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* closed = Close(self, nullptr);
    if (!closed) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_NONE;
}

// The two method-table entries; doc_exit names what leaving the block closes.
#define TARNWICK_CONTEXT_METHODS(close, doc_exit)                                           \
    {"__enter__", ::tarnwick_stream::context_enter, METH_NOARGS,                           \
     ::tarnwick_stream::doc::ENTER},                                                       \
    {                                                                                      \
        "__exit__",                                                                        \
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                    \
                ::tarnwick_stream::context_exit<close>)),                                  \
            METH_FASTCALL, doc_exit                                                        \
    }

// __init__ in the method table, so that help() shows the constructor's arguments. It
// runs the type's initialiser itself, never through tp_init: a Python subclass's
// tp_init looks __init__ up and would lead back here.
template <int (*Init)(PyObject*, PyObject*, PyObject*)>
PyObject* init_method(PyObject* self, PyObject* args, PyObject* kwds) {
    if (Init(self, args, kwds) < 0) return nullptr;
    Py_RETURN_NONE;
}

#define TARNWICK_INIT_METHOD(init, doc_init)                                                \
    {                                                                                      \
        "__init__",                                                                        \
            reinterpret_cast<PyCFunction>(                                                 \
                reinterpret_cast<void (*)()>(::tarnwick_stream::init_method<init>)),       \
            METH_VARARGS | METH_KEYWORDS | METH_COEXIST, doc_init                          \
    }

}  // namespace tarnwick_stream
