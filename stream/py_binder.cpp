// Python glue of the Binder and of the hidden WeakBindingCallback type: slots, method
// tables, argument parsing.
#include "py_binder.h"

#include "docstrings.h"
#include "py_context.h"
#include "binding.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

PyBinder* as_record(PyObject* self) { return reinterpret_cast<PyBinder*>(self); }

bool check_callable(PyObject* value) {
    if (value == Py_None || PyCallable_Check(value)) return true;
    PyErr_SetString(PyExc_TypeError, "on_delete must be callable or None");
    return false;
}

// binder(obj): a lookup that hands back the object itself when it is not bound.
PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_SetString(PyExc_TypeError, "Binder() takes exactly one positional argument");
        return nullptr;
    }
    PyObject* found = binder_of(self)->lookup(args[0]);
    if (Binding_Check(found)) return found;
    Py_DECREF(found);
    return Py_NewRef(args[0]);
}

PyObject* py_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_with_native(type, &PyBinder::native,
                           [](PyObject* self) { return new Binder(self); });
}

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"on_delete", nullptr};
    PyObject* on_delete = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", const_cast<char**>(kwlist), &on_delete))
        return -1;
    if (!check_callable(on_delete)) return -1;
    // The maps stay: bindings made so far keep being reported.
    binder_of(self)->set_on_delete(on_delete);
    as_record(self)->vectorcall = vectorcall;
    return 0;
}

void dealloc(PyObject* self) {
    // Cleared while the native object is still in place: releasing may run Python code.
    // (None when the allocation in py_new failed.)
    if (Binder* b = binder_of(self)) b->clear();
    as_record(self)->native.reset();
    Py_TYPE(self)->tp_free(self);
}

PyObject* py_bind(PyObject* self, PyObject* obj) { return binder_of(self)->bind(obj); }
PyObject* py_lookup(PyObject* self, PyObject* obj) { return binder_of(self)->lookup(obj); }

PyObject* get_on_delete(PyObject* self, void*) {
    PyObject* cb = binder_of(self)->on_delete();
    return Py_NewRef(cb ? cb : Py_None);
}

int setter_on_delete(PyObject* self, PyObject* value, void*) {
    if (value && !check_callable(value)) return -1;
    binder_of(self)->set_on_delete(value);
    return 0;
}

// <tarnwick_stream.Binder bound=3>: the objects bound now (a weakly bound object that
// has died and awaits its callback is not counted).
PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s bound=%zu>", Py_TYPE(self)->tp_name,
                                binder_of(self)->bound_count());
}

PyMethodDef methods[] = {
    TARNWICK_INIT_METHOD(init, doc::BINDER_INIT),
    {"bind", py_bind, METH_O, doc::BINDER_BIND},
    {"lookup", py_lookup, METH_O, doc::BINDER_LOOKUP},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"on_delete", get_on_delete, setter_on_delete, doc::BINDER_ON_DELETE, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling the callback with the dead weak reference, its only argument.
PyObject* callback_call(PyObject* self, PyObject* args, PyObject*) {
    auto* cb = reinterpret_cast<PyWeakBindingCallback*>(self);
    Binder* binder = cb->link->binder;
    // No binder: it is gone. No references to its object: that is being deallocated,
    // and a subclass's deallocation is releasing its attributes before the binder's own
    // clearing runs; it reports nothing more, and taking a reference would free it a
    // second time.
    if (!binder || Py_REFCNT(binder->owner()) == 0) Py_RETURN_NONE;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) Py_RETURN_NONE;
    // The object (and with it the binder) stays alive while on_delete runs.
    PyObjectPtr owner = PyObjectPtr::from_borrowed(binder->owner());
    binder->on_weak_collect(cb->key, PyTuple_GET_ITEM(args, 0));
    Py_RETURN_NONE;
}

void callback_dealloc(PyObject* self) {
    BinderLink_Release(reinterpret_cast<PyWeakBindingCallback*>(self)->link);
    Py_TYPE(self)->tp_free(self);
}

bool check_binder(PyObject* binder) {
    if (PyObject_TypeCheck(binder, &Binder_Type)) return true;
    PyErr_SetString(PyExc_TypeError, "binder must be a Binder");
    return false;
}

}  // namespace

PyTypeObject Binder_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.Binder",
    .tp_basicsize = sizeof(PyBinder),
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(PyBinder, vectorcall),
    .tp_repr = repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = doc::BINDER,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = py_new,
};

PyTypeObject WeakBindingCallback_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.WeakBindingCallback",
    .tp_basicsize = sizeof(PyWeakBindingCallback),
    .tp_dealloc = callback_dealloc,
    .tp_call = callback_call,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Internal weak binding cleanup callback",
};

PyObject* WeakBindingCallback_New(BinderLink* link, PyObject* key) {
    PyObject* self = PyType_GenericAlloc(&WeakBindingCallback_Type, 0);
    if (!self) return nullptr;
    auto* cb = reinterpret_cast<PyWeakBindingCallback*>(self);
    ++link->refs;
    cb->link = link;
    cb->key = key;
    return self;
}

PyObject* Binder_Bind(PyObject* binder, PyObject* obj) {
    return check_binder(binder) ? binder_of(binder)->bind(obj) : nullptr;
}

PyObject* Binder_Lookup(PyObject* binder, PyObject* obj) {
    return check_binder(binder) ? binder_of(binder)->lookup(obj) : nullptr;
}

}  // namespace tarnwick_stream
