/*
 * Defines the Binding type, an immutable object holding one 64-bit handle by which it compares,
 * hashes and converts to int, plus the counter that every Binder draws handles from. Python code
 * creates Bindings through tp_new with a handle argument, and native code through Binding_New;
 * both store the handle right after allocation, and nothing writes it later.
 */
#include "binding.h"
#include "docstrings.h"
#include "stream.h"

#include <structmember.h>

namespace tarnwick_stream {

// Binder::bind post-increments this, so the first handle is 0, and a handle is used up even when
// the bind then fails.
uint64_t next_binding_handle = 0;

namespace {

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"handle", nullptr};
    unsigned long long handle = 0;
    // K skips overflow checks and keeps the value modulo 2**64, so Binding(-1).handle is
    // 18446744073709551615.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K", const_cast<char**>(kwlist), &handle))
        return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<PyBinding*>(self)->handle = handle;
    return self;
}

void dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("Binding(%llu)",
                                static_cast<unsigned long long>(Binding_Handle(self)));
}

Py_hash_t hash(PyObject* self) {
    Py_hash_t h = static_cast<Py_hash_t>(Binding_Handle(self));
    // A hash slot returning -1 signals an error, so handle 2**64-1 (which casts to -1 on a 64-bit
    // Py_hash_t) hashes as -2, the same as handle 2**64-2.
    return h == -1 ? -2 : h;
}

PyObject* richcompare(PyObject* a, PyObject* b, int op) {
    // Against a non-Binding both sides yield NotImplemented, so Binding(3) == 3 falls back to
    // identity and is False.
    if (!Binding_Check(a) || !Binding_Check(b)) Py_RETURN_NOTIMPLEMENTED;
    uint64_t x = Binding_Handle(a), y = Binding_Handle(b);
    switch (op) {
        case Py_LT: return PyBool_FromLong(x < y);
        case Py_LE: return PyBool_FromLong(x <= y);
        case Py_EQ: return PyBool_FromLong(x == y);
        case Py_NE: return PyBool_FromLong(x != y);
        case Py_GT: return PyBool_FromLong(x > y);
        case Py_GE: return PyBool_FromLong(x >= y);
        default: Py_RETURN_NOTIMPLEMENTED;
    }
}

PyObject* nb_int(PyObject* self) { return PyLong_FromUnsignedLongLong(Binding_Handle(self)); }

PyNumberMethods as_number = [] {
    PyNumberMethods n{};
    n.nb_int = nb_int;
    return n;
}();

PyMemberDef members[] = {
    {"handle", T_ULONGLONG, offsetof(PyBinding, handle), READONLY, doc::BINDING_HANDLE},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject Binding_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.Binding",
    .tp_basicsize = sizeof(PyBinding),
    .tp_dealloc = dealloc,
    .tp_repr = repr,
    .tp_as_number = &as_number,
    .tp_hash = hash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = doc::BINDING,
    .tp_richcompare = richcompare,
    .tp_members = members,
    .tp_new = tp_new,
};

PyObject* Binding_New(uint64_t handle) {
    PyObject* self = Binding_Type.tp_alloc(&Binding_Type, 0);
    if (!self) return nullptr;
    reinterpret_cast<PyBinding*>(self)->handle = handle;
    return self;
}

}  // namespace tarnwick_stream
