// Test-only module: drives the push side of a tarnwick_stream.Queue directly and shows
// the entry words, so the tests can exercise the queue without a front end. Not part
// of the public module. It works through the private table the module publishes (see
// stream/test_api.h), so the module's units exist once in the process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "container_kinds.h"
#include "queueentry.h"
#include "test_api.h"

namespace tarnwick_stream {
namespace {

// The module's table, imported when the probe is.
const TestApi* api = nullptr;

// A push result: True/False, or the error the call raised.
PyObject* push_result(int answer) {
    if (answer < 0 || (answer == 0 && PyErr_Occurred())) return nullptr;
    return PyBool_FromLong(answer);
}

// The calls of the table that take (queue, object) and (queue, 64-bit number).
using ObjectCall = int (*)(PyObject*, PyObject*);
using NumberCall = int (*)(PyObject*, uint64_t);

template <ObjectCall TestApi::*call>
PyObject* push_object_arg(PyObject*, PyObject* args) {
    PyObject *qo, *obj;
    if (!PyArg_ParseTuple(args, "OO", &qo, &obj)) return nullptr;
    return push_result((api->*call)(qo, obj));
}

template <NumberCall TestApi::*call>
PyObject* push_number_arg(PyObject*, PyObject* args) {
    PyObject* qo;
    unsigned long long n;
    if (!PyArg_ParseTuple(args, "OK", &qo, &n)) return nullptr;
    return push_result((api->*call)(qo, n));
}

// push_obj under one process-wide native lock, taken as a front end takes its write
// lock (try first, else wait with the interpreter lock released): lets several Python
// threads share one queue the way the ObjectWriter makes them.
PyObject* push_obj_locked(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    static std::mutex write_mutex;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "push_obj_locked(queue, obj)");
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(write_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        Py_BEGIN_ALLOW_THREADS
        lock.lock();
        Py_END_ALLOW_THREADS
    }
    return push_result(api->push_obj(args[0], args[1]));
}

PyObject* push_intern(PyObject*, PyObject* args) {
    PyObject *qo, *obj;
    unsigned long long handle;
    if (!PyArg_ParseTuple(args, "OOK", &qo, &obj, &handle)) return nullptr;
    return push_result(api->push_intern(qo, obj, handle));
}

struct NamedCommand {
    const char* name;
    Cmd command;
};
constexpr NamedCommand kControls[] = {
    {"flush", CMD_FLUSH}, {"shutdown", CMD_SHUTDOWN}, {"heartbeat", CMD_HEARTBEAT}};

// Pushes the command that `kind` names in `table` (of entries with a name and a
// command); ValueError `refusal` for other names.
template <class Table>
PyObject* push_named(PyObject* qo, const char* kind, unsigned long long len, const Table& table,
                     const char* refusal) {
    for (const auto& c : table)
        if (std::strcmp(kind, c.name) == 0) return push_result(api->push_command(qo, c.command, len));
    PyErr_SetString(PyExc_ValueError, refusal);
    return nullptr;
}

PyObject* push_header(PyObject*, PyObject* args) {
    PyObject* qo;
    const char* kind;
    unsigned long long len;
    if (!PyArg_ParseTuple(args, "OsK", &qo, &kind, &len)) return nullptr;
    return push_named(qo, kind, len, kContainerKinds, "kind must be list, tuple or dict");
}

PyObject* push_control(PyObject*, PyObject* args) {
    PyObject* qo;
    const char* kind;
    if (!PyArg_ParseTuple(args, "Os", &qo, &kind)) return nullptr;
    return push_named(qo, kind, 0, kControls, "kind must be flush, shutdown or heartbeat");
}

PyObject* disable(PyObject*, PyObject* qo) {
    if (api->disable(qo) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A snapshot of the queue's counters and flags.
PyObject* info(PyObject*, PyObject* qo) { return api->info(qo); }

PyObject* drain_returned_with_gil(PyObject*, PyObject* args) {
    PyObject* qo;
    long long needed;
    int release_gil;
    if (!PyArg_ParseTuple(args, "OLp", &qo, &needed, &release_gil)) return nullptr;
    int ok = api->drain_returned(qo, needed, release_gil != 0);
    return ok < 0 ? nullptr : PyBool_FromLong(ok);
}

PyObject* estimate_size(PyObject*, PyObject* obj) {
    return PyLong_FromLongLong(api->estimate_size(obj));
}

PyObject* words(PyObject*, PyObject* args) {
    unsigned long long handle;
    unsigned int cmd, len;
    if (!PyArg_ParseTuple(args, "KII", &handle, &cmd, &len)) return nullptr;
    return Py_BuildValue("KK", static_cast<unsigned long long>(ref_entry(handle)),
                         static_cast<unsigned long long>(cmd_entry(cmd, len)));
}

PyObject* decode(PyObject*, PyObject* args) {
    unsigned long long word;
    if (!PyArg_ParseTuple(args, "K", &word)) return nullptr;
    return Py_BuildValue("{s:N,s:N,s:N,s:N,s:I,s:K,s:I,s:K}", "pointer",
                         PyBool_FromLong(is_pointer_entry(word)), "tagged",
                         PyBool_FromLong(is_tagged_entry(word)), "ref",
                         PyBool_FromLong(is_ref_entry(word)), "command",
                         PyBool_FromLong(is_command_entry(word)), "kind", kind_of(word), "handle",
                         static_cast<unsigned long long>(as_binding_handle(word)), "cmd",
                         cmd_of(word), "len", static_cast<unsigned long long>(len_of(word)));
}

PyMethodDef probe_methods[] = {
    {"push_obj", push_object_arg<&TestApi::push_obj>, METH_VARARGS, nullptr},
    {"push_obj_locked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(push_obj_locked)),
     METH_FASTCALL, nullptr},
    {"push_immortal", push_object_arg<&TestApi::push_immortal>, METH_VARARGS, nullptr},
    {"push_ref", push_number_arg<&TestApi::push_ref>, METH_VARARGS, nullptr},
    {"push_intern", push_intern, METH_VARARGS, nullptr},
    {"push_header", push_header, METH_VARARGS, nullptr},
    {"push_control", push_control, METH_VARARGS, nullptr},
    // A raw tagged word (never a pointer entry: those must own a reference).
    {"push_word", push_number_arg<&TestApi::push_word>, METH_VARARGS, nullptr},
    {"disable", disable, METH_O, nullptr},
    {"info", info, METH_O, nullptr},
    {"drain_returned_with_gil", drain_returned_with_gil, METH_VARARGS, nullptr},
    {"estimate_size", estimate_size, METH_O, nullptr},
    {"words", words, METH_VARARGS, nullptr},
    {"decode", decode, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_tarnwick_queue_probe", "Test-only queue probe", 0, probe_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarnwick_stream

PyMODINIT_FUNC PyInit__tarnwick_queue_probe(void) {
    using namespace tarnwick_stream;
    auto* table = static_cast<const TestApi*>(PyCapsule_Import(kTestApiCapsule, 0));
    if (!table) return nullptr;
    if (table->size != sizeof(TestApi)) {
        PyErr_SetString(PyExc_ImportError,
                        "_tarnwick_queue_probe was built against another _tarnwick_stream_debug");
        return nullptr;
    }
    api = table;
    return PyModule_Create(&probe_module);
}
