// Python type tarnwick_stream.Persister: construction, the methods that drive the native
// Persister one operation at a time (holding or releasing the interpreter lock as the
// queue's writer thread does), attributes and garbage-collector support.
#include "py_persister.h"

#include "gilguard.h"
#include "docstrings.h"
#include "py_context.h"
#include "py_framed_writer.h"
#include "python_error.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

PyPersister* as_record(PyObject* self) { return reinterpret_cast<PyPersister*>(self); }

// Whether a method writes to the output (and so is refused once it is closed).
enum class Writes { YES, NO };

// Claims the Persister for one method call; on failure the Python error is set.
class MethodCall {
public:
    explicit MethodCall(Persister* p, Writes writes = Writes::YES) : use_(p), ok_(false) {
        if (!p->initialised()) {
            Persister_set_uninitialised_error();
        } else if (!use_.ok()) {
            use_.set_error();
        } else if (writes == Writes::YES) {
            ok_ = p->ready_to_write();
        } else if (!p->attach_writer()) {
            Persister_set_uninitialised_error();
        } else {
            ok_ = true;
        }
    }
    bool ok() const { return ok_; }

private:
    PersisterUse use_;
    bool ok_;
};

// The method's result for the native failure being handled (inside a catch block).
PyObject* failed() {
    convert_current_exception("Persister operation failed");
    return nullptr;
}

// A bool operation's result as a method result.
PyObject* bool_result(bool ok) {
    if (ok) Py_RETURN_NONE;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Persister operation failed");
    return nullptr;
}

// A flush-family result: an errno from write(2) becomes OSError naming the output.
PyObject* flush_result(Persister* p, int err) {
    if (err) {
        FramedWriter_set_write_error(p->writer_object(), err);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "write failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_with_native(type, &PyPersister::native, [](PyObject*) { return new Persister(); });
}

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"writer", "serializer", "thread", "intern_serializer",
                                   nullptr};
    PyObject* writer = nullptr;
    PyObject* serializer = nullptr;
    PyObject* thread = Py_None;
    PyObject* intern_serializer = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OO", const_cast<char**>(kwlist), &writer,
                                     &serializer, &thread, &intern_serializer))
        return -1;
    Persister* p = persister_of(self);
    // The tables number the records of one stream: a second initialisation would
    // either orphan them or let references name strings the new output never saw.
    if (p->initialised()) {
        PyErr_SetString(PyExc_RuntimeError, "Persister is already initialised");
        return -1;
    }
    FramedWriter* native = FramedWriter_get(writer);
    if (!native) return -1;
    if (intern_serializer != Py_None && !PyCallable_Check(intern_serializer)) {
        PyErr_Format(PyExc_TypeError, "intern_serializer must be callable or None, got %S",
                     intern_serializer);
        return -1;
    }
    p->open(writer, native, serializer, intern_serializer == Py_None ? nullptr : intern_serializer);
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Persister* p = persister_of(self);
    return p ? p->traverse(visit, arg) : 0;
}

// Clearing keeps the native object: a queue that holds this object may still hold its
// pointer. Cleared, it is uninitialised.
int clear(PyObject* self) {
    if (Persister* p = persister_of(self)) p->clear();
    return 0;
}

void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    // Released while the native object is still in place: releasing may run Python code.
    // (None when the allocation in tp_new failed.)
    if (Persister* p = persister_of(self)) p->clear();
    as_record(self)->native.reset();
    Py_TYPE(self)->tp_free(self);
}

// ---- methods: the lock is kept ----

PyObject* py_write_object(PyObject* self, PyObject* obj) {
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    PyObjectPtr held = PyObjectPtr::from_borrowed(obj);
    try {
        return bool_result(p->write_object(held.get()));
    } catch (...) {
        return failed();
    }
}

PyObject* py_intern(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"obj", "ref", nullptr};
    PyObject* obj = nullptr;
    PyObject* ref = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O", const_cast<char**>(kwlist), &obj, &ref))
        return nullptr;
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    PyObjectPtr held = PyObjectPtr::from_borrowed(obj);
    // The definition is keyed by the identity of ref (or obj), which it keeps alive.
    PyObject* keyed = ref == Py_None ? obj : ref;
    try {
        return bool_result(p->intern(held.get(), pointer_handle(keyed), keyed));
    } catch (...) {
        return failed();
    }
}

// ---- methods: the lock is released for the native operation ----
// (inside the try: the lock is back before the catch converts a failure)

PyObject* py_write_handle_ref(PyObject* self, PyObject* arg) {
    unsigned long long handle = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    bool ok;
    try {
        tarnwick::GILReleaseGuard released;
        ok = p->write_handle_ref(handle);
    } catch (...) {
        return failed();
    }
    return bool_result(ok);
}

template <int (Persister::*Flush)()>
PyObject* py_flush_op(PyObject* self, PyObject*) {
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    int err;
    try {
        tarnwick::GILReleaseGuard released;
        err = (p->*Flush)();
    } catch (...) {
        return failed();
    }
    return flush_result(p, err);
}

template <void (Persister::*Op)(), Writes W = Writes::YES>
PyObject* py_plain_op(PyObject* self, PyObject*) {
    Persister* p = persister_of(self);
    MethodCall call(p, W);
    if (!call.ok()) return nullptr;
    try {
        tarnwick::GILReleaseGuard released;
        (p->*Op)();
    } catch (...) {
        return failed();
    }
    Py_RETURN_NONE;
}

PyObject* start_with_type(PyObject* self, PyObject* type, PyObject* len_obj) {
    unsigned long len = PyLong_AsUnsignedLong(len_obj);
    if (PyErr_Occurred()) return nullptr;
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    PyObjectPtr held = PyObjectPtr::from_borrowed(type);
    try {
        tarnwick::GILReleaseGuard released;
        p->start_collection(held.get(), len);
    } catch (...) {
        return failed();
    }
    Py_RETURN_NONE;
}

PyObject* py_start_list(PyObject* self, PyObject* len) {
    return start_with_type(self, reinterpret_cast<PyObject*>(&PyList_Type), len);
}

PyObject* py_start_tuple(PyObject* self, PyObject* len) {
    return start_with_type(self, reinterpret_cast<PyObject*>(&PyTuple_Type), len);
}

PyObject* py_start_dict(PyObject* self, PyObject* len) {
    return start_with_type(self, reinterpret_cast<PyObject*>(&PyDict_Type), len);
}

PyObject* py_start_collection(PyObject* self, PyObject* args) {
    PyObject* type = nullptr;
    PyObject* len = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &type, &len)) return nullptr;
    return start_with_type(self, type, len);
}

PyObject* py_write_pickled(PyObject* self, PyObject* obj) {
    Persister* p = persister_of(self);
    MethodCall call(p);
    if (!call.ok()) return nullptr;
    PyObjectPtr held = PyObjectPtr::from_borrowed(obj);
    try {
        tarnwick::GILReleaseGuard released;
        p->write_pickled(held.get());
    } catch (...) {
        return failed();
    }
    Py_RETURN_NONE;
}

// ---- attributes ----

PyObject* get_path(PyObject* self, void*) {
    PyObject* writer = persister_of(self)->writer_object();
    if (!writer) return PyUnicode_FromString("");
    return PyObject_GetAttrString(writer, "path");
}

PyObject* get_fd(PyObject* self, void*) {
    FramedWriter* w = persister_of(self)->current_writer();
    return PyLong_FromLong(w ? w->fd() : -1);
}

PyObject* get_is_fifo(PyObject* self, void*) {
    PyObject* writer = persister_of(self)->writer_object();
    if (!writer) Py_RETURN_FALSE;
    return PyObject_GetAttrString(writer, "is_fifo");
}

PyMethodDef methods[] = {
    TARNWICK_INIT_METHOD(init, doc::PERSISTER_INIT),
    {"write_object", py_write_object, METH_O, doc::P_WRITE_OBJECT},
    {"write_handle_ref", py_write_handle_ref, METH_O, doc::P_WRITE_HANDLE_REF},
    {"intern", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_intern)),
     METH_VARARGS | METH_KEYWORDS, doc::P_INTERN},
    {"flush", py_flush_op<&Persister::flush>, METH_NOARGS, doc::P_FLUSH},
    {"flush_background", py_flush_op<&Persister::flush_background>, METH_NOARGS,
     doc::P_FLUSH_BACKGROUND},
    {"shutdown", py_flush_op<&Persister::shutdown>, METH_NOARGS, doc::P_SHUTDOWN},
    {"prepare_resume", py_plain_op<&Persister::prepare_resume, Writes::NO>, METH_NOARGS,
     doc::P_PREPARE_RESUME},
    {"start_list", py_start_list, METH_O, doc::P_START_LIST},
    {"start_tuple", py_start_tuple, METH_O, doc::P_START_TUPLE},
    {"start_dict", py_start_dict, METH_O, doc::P_START_DICT},
    {"start_collection", py_start_collection, METH_VARARGS, doc::P_START_COLLECTION},
    {"write_heartbeat", py_plain_op<&Persister::write_heartbeat>, METH_NOARGS,
     doc::P_WRITE_HEARTBEAT},
    {"write_pickled", py_write_pickled, METH_O, doc::P_WRITE_PICKLED},
    {"reset_state", py_plain_op<&Persister::reset_state, Writes::NO>, METH_NOARGS,
     doc::P_RESET_STATE},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"path", get_path, nullptr, doc::P_PATH, nullptr},
    {"fd", get_fd, nullptr, doc::P_FD, nullptr},
    {"is_fifo", get_is_fifo, nullptr, doc::P_IS_FIFO, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject Persister_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.Persister",
    .tp_basicsize = sizeof(PyPersister),
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = doc::PERSISTER,
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = tp_new,
};

}  // namespace tarnwick_stream
