// Module entry point: readies the internal types, publishes the public ones in a fixed
// order and offers the module-level functions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "bind_support.h"
#include "docstrings.h"
#include "py_binder.h"
#include "binding.h"
#include "object_stream_reader.h"
#include "py_persister.h"
#include "py_framed_writer.h"
#include "py_object_writer.h"
#include "py_queue.h"
#include "tape_reader.h"
#include "test_api.h"

namespace tarnwick_stream {
namespace {

// Reads the per-thread state dictionary under the module object as key, so each thread sees only
// what it set itself; with no dictionary or no entry it returns None. PyDict_GetItem gives a
// borrowed reference, which Py_NewRef turns into the new one the caller owns.
PyObject* thread_id(PyObject* module, PyObject*) {
    PyObject* dict = PyThreadState_GetDict();
    PyObject* value = dict ? PyDict_GetItem(dict, module) : nullptr;
    return Py_NewRef(value ? value : Py_None);
}

// Stores the value in the calling thread's state dictionary under the module key, where only this
// thread's thread_id() reads it back.
PyObject* set_thread_id(PyObject* module, PyObject* value) {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "no thread state dictionary");
        return nullptr;
    }
    if (PyDict_SetItem(dict, module, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

// set_bind_support is bound to the same C function as add_bind_support.
PyMethodDef module_methods[] = {
    {"thread_id", thread_id, METH_NOARGS, doc::THREAD_ID},
    {"set_thread_id", set_thread_id, METH_O, doc::SET_THREAD_ID},
    {"add_bind_support", py_add_bind_support, METH_O, doc::ADD_BIND_SUPPORT},
    {"remove_bind_support", py_remove_bind_support, METH_O, doc::REMOVE_BIND_SUPPORT},
    {"set_bind_support", py_add_bind_support, METH_O, doc::SET_BIND_SUPPORT},
    {"_get_bind_support_original_dealloc", py_get_bind_support_original_dealloc, METH_O,
     doc::GET_BIND_SUPPORT_ORIGINAL_DEALLOC},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0: the module keeps no per-module state.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "_tarnwick_stream_debug",
    doc::MODULE,
    0,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Readied, not published.
PyTypeObject* hidden_types[] = {
    &WeakBindingCallback_Type,
    nullptr,
};

// Readied and published, in this order.
PyTypeObject* exposed_types[] = {
    &Queue_Type,
    &FramedWriter_Type,
    &ObjectWriter_Type,
    &ObjectStreamReader_Type,
    &TapeReader_Type,
    &Persister_Type,
    &Binding_Type,
    &Binder_Type,
    nullptr,
};

// Published attribute name, which is the part after the last dot, e.g. "tarnwick_stream.Queue"
// gives "Queue"; a name without a dot is used whole.
const char* attribute_name(const char* tp_name) {
    const char* dot = std::strrchr(tp_name, '.');
    return dot ? dot + 1 : tp_name;
}

}  // namespace
}  // namespace tarnwick_stream

PyMODINIT_FUNC PyInit__tarnwick_stream_debug(void) {
    using namespace tarnwick_stream;
    PyObject* module = PyModule_Create2(&moduledef, 1013);
    if (!module) return nullptr;
    // Hidden types are readied but never added as attributes, so the module does not expose them
    // by name.
    for (PyTypeObject** t = hidden_types; *t; ++t) {
        if (PyType_Ready(*t) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    for (PyTypeObject** t = exposed_types; *t; ++t) {
        if (PyType_Ready(*t) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
        // PyModule_AddObject takes over the reference only when it succeeds, so the extra
        // reference taken here is dropped again on failure.
        Py_INCREF(*t);
        if (PyModule_AddObject(module, attribute_name((*t)->tp_name),
                               reinterpret_cast<PyObject*>(*t)) < 0) {
            Py_DECREF(*t);
            Py_DECREF(module);
            return nullptr;
        }
    }
    // The package version, from the project metadata the build was given.
    if (PyModule_AddStringConstant(module, "__version__", TARNWICK_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Every failing step drops the half-built module and returns null with the Python error left
    // set.
    if (Queue_module_init(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The private table the test-only probe module drives the queue through.
    if (TestApi_add_to_module(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
