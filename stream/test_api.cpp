// The functions behind the test probe's capsule (see test_api.h): thin calls into the
// Queue's producer side, each after checking that it was given a Queue.
#include "test_api.h"

#include "py_queue.h"
#include "stream.h"

namespace tarnwick_stream {
namespace {

// The native queue of `obj`, or null with TypeError set: the one place that knows how
// a Queue object reaches its native queue.
Queue* queue_of(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, &Queue_Type)) {
        PyErr_Format(PyExc_TypeError, "expected a tarnwick_stream.Queue, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return Queue_get(obj);
}

int answer(bool accepted) { return accepted ? 1 : 0; }

int push_obj(PyObject* qo, PyObject* obj) {
    Queue* q = queue_of(qo);
    return q ? answer(q->push_obj(obj)) : -1;
}

int push_immortal(PyObject* qo, PyObject* obj) {
    Queue* q = queue_of(qo);
    if (!q) return -1;
    // The entry takes no reference: a mortal object could die while queued.
    if (!queue_is_immortal(obj)) {
        PyErr_SetString(PyExc_ValueError, "object is not immortal");
        return -1;
    }
    return answer(q->push_immortal(obj));
}

int push_ref(PyObject* qo, uint64_t handle) {
    Queue* q = queue_of(qo);
    return q ? answer(q->push_ref(handle)) : -1;
}

int push_intern(PyObject* qo, PyObject* obj, uint64_t handle) {
    Queue* q = queue_of(qo);
    return q ? answer(q->push_intern(obj, handle)) : -1;
}

int push_command(PyObject* qo, uint32_t cmd, uint64_t len) {
    Queue* q = queue_of(qo);
    return q ? answer(q->push_command(cmd, len)) : -1;
}

int push_word(PyObject* qo, uint64_t word) {
    Queue* q = queue_of(qo);
    if (!q) return -1;
    // A pointer entry must own a reference, which a raw word cannot give it.
    if (is_pointer_entry(word)) {
        PyErr_SetString(PyExc_ValueError, "raw words must be tagged");
        return -1;
    }
    return answer(q->push(word, 0));
}

int disable(PyObject* qo) {
    Queue* q = queue_of(qo);
    if (!q) return -1;
    q->disable();
    return 0;
}

PyObject* info(PyObject* qo) {
    Queue* q = queue_of(qo);
    if (!q) return nullptr;
    return Py_BuildValue(
        "{s:i,s:N,s:N,s:N,s:n,s:n,s:n,s:n,s:L,s:L,s:L,s:i}", "state",
        static_cast<int>(q->current_state()), "closed", PyBool_FromLong(q->closed),
        "thread_started", PyBool_FromLong(q->thread_started), "accepting",
        PyBool_FromLong(q->accepting_pushes()), "entries",
        static_cast<Py_ssize_t>(q->entries.size()), "returned",
        static_cast<Py_ssize_t>(q->returned.size()), "capacity",
        static_cast<Py_ssize_t>(q->entries.capacity()), "notify_threshold_entries",
        static_cast<Py_ssize_t>(q->notify_threshold_entries), "total_added",
        static_cast<long long>(q->total_added.load()), "total_removed",
        static_cast<long long>(q->removed()), "return_notify_threshold_bytes",
        static_cast<long long>(q->return_notify_threshold_bytes.load()), "timeout_ms",
        q->worker_wait_timeout_ms_value);
}

int drain_returned(PyObject* qo, int64_t needed, bool release_gil) {
    Queue* q = queue_of(qo);
    if (!q) return -1;
    if (!release_gil) return answer(q->drain_returned_with_gil(needed));
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = q->drain_returned_with_gil(needed);
    Py_END_ALLOW_THREADS
    return answer(ok);
}

int64_t estimate_size(PyObject* obj) { return queue_estimate_size(obj); }

const TestApi test_api = {
    sizeof(TestApi), push_obj,   push_immortal,  push_ref, push_intern,    push_command,
    push_word,       disable,    info,           drain_returned, estimate_size,
};

}  // namespace

int TestApi_add_to_module(PyObject* module) {
    // The table is constant: the capsule hands out a pointer that readers only read.
    PyObjectPtr capsule(PyCapsule_New(const_cast<TestApi*>(&test_api), kTestApiCapsule, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_test_api", capsule.get());
}

}  // namespace tarnwick_stream
