/*
 * Implements the ObjectStreamReader type: init parses the reader arguments, keeps the stub
 * factory, installs call as the instance's vectorcall and opens the decoder fields; each call then
 * decodes the next top-level value from them. A non-null fields.tables marks an open reader: init
 * refuses to run twice, and call raises RuntimeError when the tables are not set. Closing,
 * garbage-collector traversal and clearing all work on the same fields.
 */
#include "object_stream_reader.h"

#include "reader_glue.h"

namespace tarnwick_stream {

namespace {

using Decoder = TapeDecoder<Flavor::OBJECT_STREAM>;
using Glue = ReaderGlue<PyObjectStreamReader>;

// A fresh decoder per call; state that carries over between calls lives in s->fields. Any C++
// exception is turned into a Python error, so none crosses back into the interpreter.
PyObject* call(PyObject* self, PyObject* const*, size_t, PyObject*) {
    PyObjectStreamReader* s = Glue::as(self);
    if (!s->fields.tables) {
        PyErr_SetString(PyExc_RuntimeError, "ObjectStreamReader is closed");
        return nullptr;
    }
    try {
        Decoder decoder(s->fields);
        return decoder.next();
    } catch (...) {
        convert_current_exception("Unknown C++ exception in ObjectStream");
        return nullptr;
    }
}

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    ReaderArgs a;
    if (!a.parse(args, kwds, /*with_stub_factory=*/true)) return -1;
    PyObjectStreamReader* s = Glue::as(self);
    if (s->fields.tables) {
        PyErr_SetString(PyExc_RuntimeError, "reader is already initialized");
        return -1;
    }
    s->vectorcall = call;
    // Py_XSETREF stores the new factory first, then drops any previous one.
    Py_XSETREF(s->stub_factory, Py_NewRef(a.stub_factory));
    return a.open(s->fields);
}

PyObject* py_close(PyObject* self, PyObject*) {
    close_decoder_file(Glue::as(self)->fields);
    Py_RETURN_NONE;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    PyObjectStreamReader* s = Glue::as(self);
    Py_VISIT(s->stub_factory);
    return traverse_decoder_fields(s->fields, visit, arg);
}

int clear(PyObject* self) {
    PyObjectStreamReader* s = Glue::as(self);
    Py_CLEAR(s->stub_factory);
    clear_decoder_fields(s->fields);
    return 0;
}

void dealloc(PyObject* self) {
    PyObjectStreamReader* s = Glue::as(self);
    // The object is untracked before its fields are freed, so the collector never visits a
    // half-freed reader.
    PyObject_GC_UnTrack(self);
    free_decoder_fields(s->fields);
    Py_CLEAR(s->stub_factory);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef methods[] = {
    TARNWICK_READER_METHODS(Glue, init, py_close, doc::OBJECT_STREAM_READER_INIT),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ObjectStreamReader_Type =
    Glue::type<call>("tarnwick_stream.ObjectStreamReader", doc::OBJECT_STREAM_READER, methods,
                     init, dealloc, traverse, clear);

}  // namespace tarnwick_stream
