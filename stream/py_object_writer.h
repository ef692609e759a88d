// Python type tarnwick_stream.ObjectWriter: an object that owns one native writer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "native_ptr.h"
#include "object_writer.h"

namespace tarnwick_stream {

struct PyObjectWriter {
    PyObject_HEAD
    NativePtr<ObjectWriter> writer;  // set by tp_new, deleted by the deallocator
    vectorcallfunc vectorcall;       // set by __init__
    PyObject* weakreflist;
    // The native queue of the attached Queue object as a call last found it: the
    // recording path reaches it in one step from here (ObjectWriter::call checks it
    // against the object's own first, since a re-initialisation replaces that).
    Queue* queue_hint;
};

extern PyTypeObject ObjectWriter_Type;

}  // namespace tarnwick_stream
