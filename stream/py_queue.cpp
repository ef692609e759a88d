// Python glue of tarnwick_stream.Queue: allocation, __init__, deallocation, methods
// and attributes over the object's native queue.
#include "py_queue.h"
#include "docstrings.h"
#include "py_context.h"

namespace tarnwick_stream {

namespace {

// Rings beyond this many entries are refused: building one would exhaust memory.
constexpr Py_ssize_t kMaxQueueCapacity = Py_ssize_t{1} << 28;

PyQueue* as_py_queue(PyObject* self) { return reinterpret_cast<PyQueue*>(self); }
Queue* as_queue(PyObject* self) { return Queue_get(self); }

// Every object gets a native queue with default settings at allocation, so methods and attributes
// have a queue even before __init__.
PyObject* py_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    PyQueue* pq = as_py_queue(self);
    pq->queue.reset(Queue_create(QueueSettings{}).release());
    // On failure the object is freed with tp_free rather than through dealloc, so Queue_end is
    // never run on a queue that was not fully set up.
    if (!pq->queue || !Queue_track(self)) {
        pq->queue.reset();
        type->tp_free(self);
        return nullptr;
    }
    return self;
}

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"persister",       "thread",         "push_fail_callback",
                                   "on_target_error", "queue_capacity", "inflight_limit",
                                   "worker_wait_timeout_ms", nullptr};
    PyObject* persister = Py_None;
    PyObject* thread = Py_None;
    PyObject* push_fail_callback = Py_None;
    PyObject* on_target_error = Py_None;
    Py_ssize_t queue_capacity = DEFAULT_QUEUE_CAPACITY;
    long long inflight_limit = DEFAULT_INFLIGHT_LIMIT;
    int worker_wait_timeout_ms = DEFAULT_WORKER_WAIT_TIMEOUT_MS;
    // Every argument is optional. "n" reads a Py_ssize_t, "L" a long long and "i" an int, matching
    // the declared variables.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOnLi", const_cast<char**>(kwlist),
                                     &persister, &thread, &push_fail_callback, &on_target_error,
                                     &queue_capacity, &inflight_limit, &worker_wait_timeout_ms)) {
        return -1;
    }
    // Capacity must lie in 1..2^28. For example, 0 raises "must be positive", 1<<28 is accepted
    // and (1<<28)+1 raises "too large". inflight_limit gets no range check here.
    if (queue_capacity <= 0) {
        PyErr_SetString(PyExc_ValueError, "queue_capacity must be positive");
        return -1;
    }
    if (queue_capacity > kMaxQueueCapacity) {
        PyErr_SetString(PyExc_ValueError, "queue_capacity is too large");
        return -1;
    }
    if (worker_wait_timeout_ms < 0) {
        PyErr_SetString(PyExc_ValueError, "worker_wait_timeout_ms must be non-negative");
        return -1;
    }
    if (thread != Py_None && !PyCallable_Check(thread)) {
        PyErr_SetString(PyExc_TypeError, "thread must be callable");
        return -1;
    }
    if (push_fail_callback != Py_None && !PyCallable_Check(push_fail_callback)) {
        PyErr_SetString(PyExc_TypeError, "push_fail_callback must be callable or None");
        return -1;
    }
    if (on_target_error != Py_None && !PyCallable_Check(on_target_error)) {
        PyErr_SetString(PyExc_TypeError, "on_target_error must be callable or None");
        return -1;
    }
    // None is stored as null in the settings, so the native side sees an absent callback or target
    // as null.
    auto none_as_null = [](PyObject* obj) { return obj == Py_None ? nullptr : obj; };
    QueueSettings settings;
    settings.capacity = queue_capacity;
    settings.inflight_limit = inflight_limit;
    settings.worker_wait_timeout_ms = worker_wait_timeout_ms;
    settings.target = none_as_null(persister);
    settings.push_fail_callback = none_as_null(push_fail_callback);
    settings.on_target_error = none_as_null(on_target_error);
    // Queue_replace works on the object's native queue in place. A false result makes __init__
    // fail with -1.
    return Queue_replace(as_py_queue(self)->queue, settings) ? 0 : -1;
}

void dealloc(PyObject* self) {
    PyQueue* pq = as_py_queue(self);
    // The pending exception is set aside because ending and destroying the queue may run Python
    // code that would overwrite it. It is restored on both paths.
    PyObject* pending = PyErr_GetRaisedException();
    // When Queue_end refuses, the reference count is set back to 1 and the memory is never freed,
    // so the object outlives its last reference.
    if (!Queue_end(pq->queue.get())) {
        // Kept for good: its queue's threads still run or still use it.
        Py_SET_REFCNT(self, 1);
        PyErr_SetRaisedException(pending);
        return;
    }
    // Untracked first: finalisers run by the queue's destruction must not find it.
    Queue_untrack(self);
    pq->queue.reset();
    PyErr_SetRaisedException(pending);
    Py_TYPE(self)->tp_free(self);
}

// Both wait for the queue's threads until a signal handler raises (Ctrl-C): an output
// that accepts no bytes cannot hold the program for good.
PyObject* py_close(PyObject* self, PyObject*) {
    // A null result passes on the exception raised while waiting, such as KeyboardInterrupt. The
    // context-manager exit also uses this function.
    if (!as_queue(self)->close(JoinWait::INTERRUPTIBLE)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_drain(PyObject* self, PyObject*) {
    if (!as_queue(self)->drain(JoinWait::INTERRUPTIBLE)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_resume(PyObject* self, PyObject*) {
    if (!as_queue(self)->resume()) return nullptr;
    Py_RETURN_NONE;
}

const char* state_name(QueueState state) {
    switch (state) {
        case ACTIVE: return "ACTIVE";
        case PAUSED: return "PAUSED";
        case DRAINING: return "DRAINING";
        case STOPPED: return "STOPPED";
    }
    // This is reached only for a value outside the four enum cases, so every input still yields a
    // string.
    return "UNKNOWN";
}

// <tarnwick_stream.Queue ACTIVE queued=3 inflight_bytes=120>, "closed" once closed.
PyObject* repr(PyObject* self) {
    Queue* q = as_queue(self);
    // inflight() is cast to long long to match %lld, and entries.size() matches %zu.
    return PyUnicode_FromFormat("<%s %s%s queued=%zu inflight_bytes=%lld>", Py_TYPE(self)->tp_name,
                                state_name(q->current_state()), q->closed ? " closed" : "",
                                q->entries.size(), static_cast<long long>(q->inflight()));
}

PyMethodDef methods[] = {
    TARNWICK_INIT_METHOD(init, doc::QUEUE_INIT),
    {"close", py_close, METH_NOARGS, doc::Q_CLOSE},
    {"drain", py_drain, METH_NOARGS, doc::Q_DRAIN},
    {"resume", py_resume, METH_NOARGS, doc::Q_RESUME},
    TARNWICK_CONTEXT_METHODS(py_close, doc::Q_EXIT),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* get_inflight_bytes(PyObject* self, void*) {
    return PyLong_FromLongLong(as_queue(self)->inflight());
}

PyObject* get_inflight_limit(PyObject* self, void*) {
    return PyLong_FromLongLong(as_queue(self)->inflight_limit());
}

int set_inflight_limit(PyObject* self, PyObject* value, void*) {
    if (refuse_deletion(value, "inflight_limit")) return -1;
    // A result of -1 with no error set is a legal limit. Only -1 with an error set means
    // conversion failed, for example TypeError for a non-integer.
    long long limit = PyLong_AsLongLong(value);
    if (limit == -1 && PyErr_Occurred()) return -1;
    as_queue(self)->set_inflight_limit(limit);
    return 0;
}

PyObject* get_dropped_values(PyObject* self, void*) {
    // The relaxed load gives a snapshot of the counter. It is not ordered with any other field of
    // the queue.
    return PyLong_FromUnsignedLongLong(
        as_queue(self)->dropped_values.load(std::memory_order_relaxed));
}

PyObject* get_last_target_error(PyObject* self, void*) {
    Queue* q = as_queue(self);
    if (!q->has_last_failure) Py_RETURN_NONE;
    // "replace" turns invalid UTF-8 in the stored failure text into U+FFFD instead of raising.
    // Before any failure the attribute is None.
    return PyUnicode_DecodeUTF8(q->last_failure.data(),
                                static_cast<Py_ssize_t>(q->last_failure.size()), "replace");
}

// Py_NewRef does not accept null, so persister() must return an object whenever it is read.
PyObject* get_persister(PyObject* self, void*) { return Py_NewRef(as_queue(self)->persister()); }

PyObject* get_push_fail_callback(PyObject* self, void*) {
    return Py_NewRef(as_queue(self)->push_fail_handler());
}

int set_push_fail_callback(PyObject* self, PyObject* value, void*) {
    if (refuse_deletion(value, "push_fail_callback")) return -1;
    // Validation of the new callback is left to the native setter. Its false result becomes -1,
    // and deletion is refused first.
    return as_queue(self)->set_push_fail_handler(value) ? 0 : -1;
}

PyObject* get_on_target_error(PyObject* self, void*) {
    return Py_NewRef(as_queue(self)->target_error_handler());
}

int set_on_target_error(PyObject* self, PyObject* value, void*) {
    if (refuse_deletion(value, "on_target_error")) return -1;
    return as_queue(self)->set_target_error_handler(value) ? 0 : -1;
}

// persister is read-only after __init__, while the two callbacks and inflight_limit can be changed
// at any time.
PyGetSetDef getset[] = {
    {"inflight_bytes", get_inflight_bytes, nullptr, doc::Q_INFLIGHT_BYTES, nullptr},
    {"inflight_limit", get_inflight_limit, set_inflight_limit, doc::Q_INFLIGHT_LIMIT, nullptr},
    {"dropped_values", get_dropped_values, nullptr, doc::Q_DROPPED_VALUES, nullptr},
    {"last_target_error", get_last_target_error, nullptr, doc::Q_LAST_TARGET_ERROR, nullptr},
    {"persister", get_persister, nullptr, doc::Q_PERSISTER, nullptr},
    {"push_fail_callback", get_push_fail_callback, set_push_fail_callback,
     doc::Q_PUSH_FAIL_CALLBACK, nullptr},
    {"on_target_error", get_on_target_error, set_on_target_error,
     doc::Q_ON_TARGET_ERROR, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Queue_Type has neither the GC flag nor BASETYPE, so it cannot be subclassed. Queue_track and
// Queue_untrack are the only registration it has.
PyTypeObject Queue_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.Queue",
    .tp_basicsize = sizeof(PyQueue),
    .tp_dealloc = dealloc,
    .tp_repr = repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = doc::QUEUE,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = py_new,
};

}  // namespace tarnwick_stream
