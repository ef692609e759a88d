// Glue both reader types share: their constructors' arguments, the methods that work
// on the decoder fields alone, and the type slots they have in common. Each reader
// type's unit keeps its record, its read entry point and its own slots.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "docstrings.h"
#include "py_context.h"
#include "stream.h"
#include "tape_decoder.h"

namespace tarnwick_stream {

// The constructors' arguments; stub_factory is ObjectStreamReader's alone.
struct ReaderArgs {
    PyObjectPtr path;  // str: str and os.PathLike are accepted
    PyObject* deserialize = nullptr;
    PyObject* stub_factory = nullptr;
    int read_timeout = 0;
    int verbose = 0;
    PyObject* on_dropped = nullptr;
    PyObject* on_heartbeat = nullptr;
    long long start_offset = 0;

    // False with an exception set when the arguments do not fit.
    bool parse(PyObject* args, PyObject* kwds, bool with_stub_factory) {
        static const char* plain[] = {"path",       "deserialize",  "read_timeout", "verbose",
                                      "on_dropped", "on_heartbeat", "start_offset", nullptr};
        static const char* with_stub[] = {"path",         "deserialize", "stub_factory",
                                          "read_timeout", "verbose",     "on_dropped",
                                          "on_heartbeat", "start_offset", nullptr};
        PyObject* p = nullptr;
        int ok = with_stub_factory
                     ? PyArg_ParseTupleAndKeywords(
                           args, kwds, "O&OOip|OOL", const_cast<char**>(with_stub),
                           PyUnicode_FSDecoder, &p, &deserialize, &stub_factory, &read_timeout,
                           &verbose, &on_dropped, &on_heartbeat, &start_offset)
                     : PyArg_ParseTupleAndKeywords(
                           args, kwds, "O&Oip|OOL", const_cast<char**>(plain),
                           PyUnicode_FSDecoder, &p, &deserialize, &read_timeout, &verbose,
                           &on_dropped, &on_heartbeat, &start_offset);
        path.reset(p);
        return ok != 0;
    }

    // Stores the arguments in the fields and opens the tape; -1 with an exception set.
    int open(DecoderFields& f) const {
        return init_decoder_fields(f, path.get(), deserialize, read_timeout, verbose,
                                   on_dropped, on_heartbeat, start_offset);
    }
};

// Slots and methods over a reader record R, which holds DecoderFields fields and
// vectorcallfunc vectorcall.
template <class R>
struct ReaderGlue {
    static R* as(PyObject* self) { return reinterpret_cast<R*>(self); }

    // tp_new: calls of an instance that never ran __init__ reach Call, which reports it.
    template <vectorcallfunc Call>
    static PyObject* make(PyTypeObject* type, PyObject*, PyObject*) {
        PyObject* self = type->tp_alloc(type, 0);
        if (self) as(self)->vectorcall = Call;
        return self;
    }

    static PyObject* file_offset(PyObject* self, PyObject*) {
        return decoder_file_offset(as(self)->fields);
    }

    static PyObject* reopen(PyObject* self, PyObject* args) {
        long long offset = 0;
        if (!PyArg_ParseTuple(args, "L", &offset)) return nullptr;
        return decoder_reopen(as(self)->fields, offset);
    }

    static PyObject* repr(PyObject* self) { return decoder_repr(self, as(self)->fields); }

    // A reader type: the slots both fill alike, and the type's own functions. Calls
    // and new instances run Call; iteration, where given, runs iter and iternext.
    template <vectorcallfunc Call>
    static PyTypeObject type(const char* name, const char* doc, PyMethodDef* methods,
                             initproc init, destructor dealloc, traverseproc traverse,
                             inquiry clear, getiterfunc iter = nullptr,
                             iternextfunc iternext = nullptr) {
        return {
            .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
            .tp_name = name,
            .tp_basicsize = sizeof(R),
            .tp_dealloc = dealloc,
            .tp_vectorcall_offset = offsetof(R, vectorcall),
            .tp_repr = repr,
            .tp_call = PyVectorcall_Call,
            .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                        Py_TPFLAGS_HAVE_VECTORCALL,
            .tp_doc = doc,
            .tp_traverse = traverse,
            .tp_clear = clear,
            .tp_iter = iter,
            .tp_iternext = iternext,
            .tp_methods = methods,
            .tp_members = decoder_members<offsetof(R, fields)>(),
            .tp_init = init,
            .tp_alloc = PyType_GenericAlloc,
            .tp_new = make<Call>,
            .tp_free = PyObject_GC_Del,
        };
    }
};

// The method-table entries both reader types have: __init__, close, file_offset,
// reopen and the with-statement protocol.
#define TARNWICK_READER_METHODS(Glue, init, close, doc_init)                                \
    TARNWICK_INIT_METHOD(init, doc_init),                                                  \
        {"close", close, METH_NOARGS, ::tarnwick_stream::doc::R_CLOSE},                    \
        {"file_offset", Glue::file_offset, METH_NOARGS, ::tarnwick_stream::doc::R_FILE_OFFSET}, \
        {"reopen", Glue::reopen, METH_VARARGS, ::tarnwick_stream::doc::R_REOPEN},          \
        TARNWICK_CONTEXT_METHODS(close, ::tarnwick_stream::doc::R_EXIT)

}  // namespace tarnwick_stream
