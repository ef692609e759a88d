// Python glue of the Binder and of the hidden WeakBindingCallback type: slots, method
// tables, argument parsing.
#include "py_binder.h"

#include <new>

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
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Binder* native = new (std::nothrow) Binder(self);
    if (!native) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    as_record(self)->native.reset(native);
    return self;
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

constexpr Py_ssize_t kVectorcallOffset = offsetof(PyBinder, vectorcall);

PyTypeObject make_binder_type() {
    PyTypeObject t = blank_static_type();
    t.tp_name = "tarnwick_stream.Binder";
    t.tp_basicsize = sizeof(PyBinder);
    t.tp_dealloc = dealloc;
    t.tp_repr = repr;
    t.tp_vectorcall_offset = kVectorcallOffset;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_doc = doc::BINDER;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = init;
    t.tp_new = py_new;
    return t;
}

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

PyTypeObject make_callback_type() {
    PyTypeObject t = blank_static_type();
    t.tp_name = "tarnwick_stream.WeakBindingCallback";
    t.tp_basicsize = sizeof(PyWeakBindingCallback);
    t.tp_dealloc = callback_dealloc;
    t.tp_call = callback_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Internal weak binding cleanup callback";
    return t;
}

bool check_binder(PyObject* binder) {
    if (PyObject_TypeCheck(binder, &Binder_Type)) return true;
    PyErr_SetString(PyExc_TypeError, "binder must be a Binder");
    return false;
}

}  // namespace

PyTypeObject Binder_Type = make_binder_type();
PyTypeObject WeakBindingCallback_Type = make_callback_type();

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
