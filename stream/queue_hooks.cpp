// The process around the queues: every Queue object is tracked, so that the exit hook
// can write out and stop every running queue before the interpreter finalises, and a
// forked child can reset the queues whose threads stayed behind in the parent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "py_queue.h"
#include "queue_internal.h"
#include "queue_target.h"

namespace tarnwick_stream {

namespace {

// Every Queue object from its allocation until it is freed. Touched only with the
// interpreter lock held.
std::vector<PyObject*>& live_queues() {
    static std::vector<PyObject*> queues;
    return queues;
}

// Set by the exit hook: no thread is started after it, since the interpreter is about
// to finalise and a background thread must not be inside it then.
std::atomic<bool> interpreter_exiting{false};

// Values recorded after the exit hook (from finalisers during finalisation), told on
// standard error at the very end.
std::atomic<uint64_t> dropped_at_exit{0};

void report_dropped_at_exit() {
    uint64_t n = dropped_at_exit.load(std::memory_order_relaxed);
    if (n == 0) return;
    std::fprintf(stderr,
                 "vostrel: %llu value%s recorded during interpreter shutdown, after the "
                 "queues stopped, %s not written\n",
                 static_cast<unsigned long long>(n), n == 1 ? "" : "s", n == 1 ? "was" : "were");
}

// Writes and flushes what every live queue holds and joins its threads. An output that
// accepts no bytes (a pipe or socket nobody reads) gets a few seconds in all; then the
// hook tells what was not written and lets the process exit.
PyObject* queue_exit_hook(PyObject*, PyObject*) {
    interpreter_exiting.store(true, std::memory_order_relaxed);
    std::vector<PyObject*> running;
    for (PyObject* obj : live_queues()) {
        // An object whose deallocation is waiting for its threads is left to it.
        if (Py_REFCNT(obj) == 0) continue;
        Queue* q = Queue_get(obj);
        if (q->thread_started || q->writer_thread.joinable() || q->return_thread.joinable()) {
            running.push_back(Py_NewRef(obj));
        }
    }
    const auto until = std::chrono::steady_clock::now() + kExitOutputWait;
    for (PyObject* obj : running) {
        // Read afresh: the wait for an earlier queue let other threads run.
        Queue* q = Queue_get(obj);
        if (q->drain(JoinWait::UNTIL, until) && q->join_leftover_threads(JoinWait::UNTIL, until))
            continue;
        PyErr_Clear();
        q->abandon_threads();
        Py_INCREF(obj);  // for good: the detached threads still use its queue
    }
    for (PyObject* obj : running) Py_DECREF(obj);
    Py_RETURN_NONE;
}

// In a child process after fork(): the queues' threads did not come along.
PyObject* queue_after_fork_child_hook(PyObject*, PyObject*) {
    for (PyObject* obj : live_queues()) {
        Queue* q = Queue_get(obj);
        // The writer thread may have been inside a flush or a write at the fork: its
        // claims go before the releases below run finalisers that may use the target.
        if (q->target) q->target->release_after_fork();
        q->forget_threads_after_fork();
    }
    Py_RETURN_NONE;
}

PyMethodDef queue_after_fork_child_def = {
    "_forget_queue_threads_after_fork", queue_after_fork_child_hook, METH_NOARGS,
    "Reset queues whose threads stayed behind in the parent process"};

PyMethodDef queue_exit_hook_def = {"_drain_queues_at_exit", queue_exit_hook, METH_NOARGS,
                                   "Write out and stop every running queue before exit"};

}  // namespace

bool Queue_interpreter_exiting() { return interpreter_exiting.load(std::memory_order_relaxed); }

void Queue_note_dropped_at_exit(uint64_t n) {
    dropped_at_exit.fetch_add(n, std::memory_order_relaxed);
}

bool Queue_track(PyObject* obj) {
    try {
        live_queues().push_back(obj);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

void Queue_untrack(PyObject* obj) {
    auto& queues = live_queues();
    queues.erase(std::remove(queues.begin(), queues.end(), obj), queues.end());
}

int Queue_module_init(PyObject*) {
    if (prepare_target_method_names() < 0) return -1;
    static const bool reporter_registered = Py_AtExit(report_dropped_at_exit) == 0;
    (void)reporter_registered;
    PyObjectPtr atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    PyObjectPtr hook(PyCFunction_New(&queue_exit_hook_def, nullptr));
    if (!hook) return -1;
    PyObjectPtr result(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!result) return -1;
    PyObjectPtr os_module(PyImport_ImportModule("os"));
    if (!os_module) return -1;
    PyObjectPtr register_at_fork(PyObject_GetAttrString(os_module.get(), "register_at_fork"));
    if (!register_at_fork) return -1;
    PyObjectPtr child_hook(PyCFunction_New(&queue_after_fork_child_def, nullptr));
    if (!child_hook) return -1;
    PyObjectPtr kwargs(Py_BuildValue("{s:O}", "after_in_child", child_hook.get()));
    if (!kwargs) return -1;
    PyObjectPtr empty(PyTuple_New(0));
    if (!empty) return -1;
    result.reset(PyObject_Call(register_at_fork.get(), empty.get(), kwargs.get()));
    return result ? 0 : -1;
}

}  // namespace tarnwick_stream
