// Python type tarnwick_stream.ObjectWriter: slots, method tables, argument parsing.
#include <cstddef>

#include "py_object_writer.h"
#include "docstrings.h"
#include "py_context.h"
#include "py_queue.h"

namespace tarnwick_stream {

namespace {

PyObjectWriter* as_py_writer(PyObject* self) { return reinterpret_cast<PyObjectWriter*>(self); }
ObjectWriter* as_writer(PyObject* self) { return as_py_writer(self)->writer.get(); }

PyObject* none_or_null(bool ok) {
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// Only the native ObjectWriter is made here, and the arguments are ignored. The queue and flags
// are supplied by __init__ through configure().
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_with_native(type, &PyObjectWriter::writer,
                           [](PyObject*) { return new ObjectWriter(); });
}

// Calling the object hands the raw argument array, count and kwnames straight to
// ObjectWriter::call, so no tuple or dict is built. queue_hint is passed so the recording path can
// reach the queue in one step.
PyObject* py_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObjectWriter* pw = as_py_writer(self);
    return pw->writer->call(args, nargsf, kwnames, pw->queue_hint);
}

// queue is required and must pass the Queue_Type check. verbose and quit_on_error use "p", so any
// truthy value counts. For example, ObjectWriter(q, 1) sets verbose to true and quit_on_error to
// false.
int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"queue", "verbose", "quit_on_error", nullptr};
    PyObject* queue = nullptr;
    int verbose = 0;
    int quit_on_error = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|pp", const_cast<char**>(kwlist), &Queue_Type,
                                     &queue, &verbose, &quit_on_error))
        return -1;
    // The call slot is installed only after parsing succeeds, so a failed first __init__ leaves
    // the object without its vectorcall entry.
    as_py_writer(self)->vectorcall = py_vectorcall;
    as_writer(self)->configure(queue, verbose != 0, quit_on_error != 0);
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    return as_writer(self)->traverse(visit, arg);
}

int clear(PyObject* self) {
    as_writer(self)->clear();
    return 0;
}

// The object is untracked first, so the collector never visits it while it is being torn down.
// push_shutdown runs while the writer still holds its references. clear() drops them after weak
// references are cleared, and the native writer is deleted before the memory is freed.
void dealloc(PyObject* self) {
    PyObjectWriter* pw = as_py_writer(self);
    PyObject_GC_UnTrack(self);
    ObjectWriter* w = pw->writer.get();  // null when tp_new could not make it
    if (w) w->push_shutdown();
    if (pw->weakreflist) PyObject_ClearWeakRefs(self);
    if (w) w->clear();
    pw->writer.reset();
    Py_TYPE(self)->tp_free(self);
}

// A disabled writer answers None without touching the native writer. The same applies to heartbeat
// and _intern.
PyObject* py_flush(PyObject* self, PyObject*) {
    ObjectWriter* w = as_writer(self);
    if (w->disabled()) Py_RETURN_NONE;
    return none_or_null(w->flush());
}

PyObject* py_heartbeat(PyObject* self, PyObject* payload) {
    ObjectWriter* w = as_writer(self);
    if (w->disabled()) Py_RETURN_NONE;
    // The dict check comes after the disabled check, so a disabled writer silently accepts
    // heartbeat(5) and returns None.
    if (!PyDict_Check(payload)) {
        PyErr_SetString(PyExc_TypeError, "heartbeat payload must be a dict");
        return nullptr;
    }
    return none_or_null(w->heartbeat(payload));
}

PyObject* py_disable(PyObject* self, PyObject*) {
    as_writer(self)->disable();
    Py_RETURN_NONE;
}

PyObject* py__intern(PyObject* self, PyObject* obj) {
    ObjectWriter* w = as_writer(self);
    if (w->disabled()) Py_RETURN_NONE;
    return none_or_null(w->intern(obj));
}

PyObject* get_queue(PyObject* self, void*) {
    PyObject* q = as_writer(self)->queue;
    // A writer with no queue reports None. Py_NewRef returns a new reference, as a getter must.
    return Py_NewRef(q ? q : Py_None);
}

int set_queue(PyObject* self, PyObject* value, void*) {
    // Deleting the attribute is refused. None detaches the queue, and anything else must pass
    // PyObject_TypeCheck, which also accepts subclasses of Queue.
    if (refuse_deletion(value, "output")) return -1;
    if (value == Py_None) {
        as_writer(self)->attach(nullptr);
        return 0;
    }
    if (!PyObject_TypeCheck(value, &Queue_Type)) {
        PyErr_SetString(PyExc_TypeError, "output must be a Queue or None");
        return -1;
    }
    as_writer(self)->attach(value);
    return 0;
}

PyObject* get_messages_written(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_writer(self)->messages_written);
}

PyObject* get_verbose(PyObject* self, void*) { return PyBool_FromLong(as_writer(self)->verbose); }

// As a bool member does: only True or False, and no deletion.
int set_verbose(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete numeric/char attribute");
        return -1;
    }
    if (!PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "attribute value type must be bool");
        return -1;
    }
    as_writer(self)->verbose = value == Py_True;
    return 0;
}

PyMethodDef methods[] = {
    TARNWICK_INIT_METHOD(init, doc::OBJECT_WRITER_INIT),
    {"flush", py_flush, METH_NOARGS, doc::OW_FLUSH},
    {"heartbeat", py_heartbeat, METH_O, doc::OW_HEARTBEAT},
    {"disable", py_disable, METH_NOARGS, doc::OW_DISABLE},
    {"_intern", py__intern, METH_O, doc::OW_INTERN},
    {nullptr, nullptr, 0, nullptr},
};

// "queue" and "output" are two names for the same getter and setter pair.
PyGetSetDef getset[] = {
    {"queue", get_queue, set_queue, doc::OW_QUEUE, nullptr},
    {"output", get_queue, set_queue, doc::OW_OUTPUT, nullptr},
    {"messages_written", get_messages_written, nullptr, doc::OW_MESSAGES_WRITTEN, nullptr},
    {"verbose", get_verbose, set_verbose, doc::OW_VERBOSE, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The vectorcall offset lets calls use the per-object slot set by init. tp_call =
// PyVectorcall_Call serves callers that go through tp_call. The GC flags are needed because the
// native writer holds Python references.
PyTypeObject ObjectWriter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.ObjectWriter",
    .tp_basicsize = sizeof(PyObjectWriter),
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(PyObjectWriter, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = doc::OBJECT_WRITER,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(PyObjectWriter, weakreflist),
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = tp_new,
};

}  // namespace tarnwick_stream
