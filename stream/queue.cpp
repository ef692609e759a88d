// The queue's life: construction, starting its two threads (resume), stopping them
// after everything queued has been written (drain), closing, disabling, destruction,
// replacement by a re-initialisation, and the reset in a forked child.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "queue.h"
#include "queue_internal.h"

namespace tarnwick_stream {

namespace {

// Queues are built with the interpreter lock held.
uint64_t next_generation() {
    static uint64_t built = 0;
    return ++built;
}

}  // namespace

// ---- construction ----------------------------------------------------------------

Queue::Queue(Py_ssize_t capacity, int64_t inflight_limit, int32_t worker_wait_timeout_ms)
    : entries(clamp_queue_capacity(capacity)),
      returned(clamp_queue_capacity(capacity)),
      worker_wait_timeout_ms_value(worker_wait_timeout_ms),
      notify_threshold_entries(std::max<size_t>(1, clamp_queue_capacity(capacity) / 2)),
      generation(next_generation()) {
    set_inflight_limit(inflight_limit);
}

Queue::~Queue() {
    close();
    join_leftover_threads(JoinWait::FOREVER);
    // Never reached in practice (destruction on the queue's own thread is refused by
    // the deallocator), but a joinable thread must not be destroyed.
    if (writer_thread.joinable()) writer_thread.detach();
    if (return_thread.joinable()) return_thread.detach();
    // Only now: the threads use the target and the callbacks.
    Py_CLEAR(push_fail_callback);
    Py_CLEAR(on_target_error);
    clear_target();
}

// ---- a Queue object's native queue ---------------------------------------------

std::unique_ptr<Queue> Queue_create(const QueueSettings& settings) {
    std::unique_ptr<Queue> q;
    try {
        q = std::make_unique<Queue>(settings.capacity, settings.inflight_limit,
                                    settings.worker_wait_timeout_ms);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    q->push_fail_callback = Py_XNewRef(settings.push_fail_callback);
    q->on_target_error = Py_XNewRef(settings.on_target_error);
    if (settings.target) {
        try {
            q->bind_target(settings.target);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    return q;
}

bool Queue_replace(NativePtr<Queue>& slot, const QueueSettings& settings) {
    Queue* old = slot.get();
    // Replacing the queue on its own thread, or under a drain or close running on
    // another thread or a producer waiting on it, would pull it from under that thread.
    if (old->consuming_on_current_thread()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Queue cannot be re-initialised from its own writer or return thread");
        return false;
    }
    if (old->producers_in_backoff != 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Queue cannot be re-initialised while a push is waiting on it");
        return false;
    }
    if (old->lifecycle_busy != 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Queue cannot be re-initialised while it is being drained or closed");
        return false;
    }
    // The old queue's threads end first, interruptibly (its output may accept no
    // bytes): its destruction then joins nothing that could block.
    if (!old->close(JoinWait::INTERRUPTIBLE)) return false;
    std::unique_ptr<Queue> fresh = Queue_create(settings);
    if (!fresh) return false;
    // Releasing the old queue's references may run finalisers, which find the new one.
    slot.reset(fresh.release());
    return slot->resume();
}

bool Queue_end(Queue* q) {
    if (q->consuming_on_current_thread()) {
        // The last reference went away on one of the queue's own threads, which cannot
        // join themselves: stop the queue and keep it; the exit hook joins it.
        q->close();
        return false;
    }
    // Threads that a close could not end (an interrupted close, an output that accepts
    // no bytes) get a few seconds; then they are given up and the queue is kept for
    // good, since they still use it.
    if (!q->close(JoinWait::UNTIL, std::chrono::steady_clock::now() + kExitOutputWait) ||
        !q->join_leftover_threads(JoinWait::UNTIL,
                                  std::chrono::steady_clock::now() + kExitOutputWait)) {
        PyErr_Clear();
        q->abandon_threads();
        return false;
    }
    return true;
}

// ---- targets and callbacks -------------------------------------------------------

void Queue::bind_target(PyObject* obj) {
    clear_target();
    // The one place that tells the kinds of target apart.
    target = is_persister_target(obj) ? make_persister_target(*this, obj)
                                      : make_python_target(*this, obj);
    target_whole_values = target->writes_whole_values();
}

void Queue::clear_target() {
    target_whole_values = false;
    target.reset();
    has_target_error_message = false;
    last_target_error_message.clear();
}

namespace {

// Stores a callable, or null for None, in slot; TypeError "<name> must be callable or
// None" for anything else.
bool set_optional_callable(PyObject*& slot, PyObject* callback, const char* name) {
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_Format(PyExc_TypeError, "%s must be callable or None", name);
        return false;
    }
    Py_XSETREF(slot, callback == Py_None ? nullptr : Py_NewRef(callback));
    return true;
}

}  // namespace

bool Queue::set_push_fail_handler(PyObject* callback) {
    return set_optional_callable(push_fail_callback, callback, "push_fail_callback");
}

bool Queue::set_target_error_handler(PyObject* callback) {
    return set_optional_callable(on_target_error, callback, "on_target_error");
}

// ---- threads -------------------------------------------------------------------

namespace {

// A background thread keeps one Python thread state for its whole life (the outer
// guard), the lock not held in between (the inner one): each later acquisition of the
// lock is then a plain hand-off rather than the creation and destruction of a state.
void run_writer_thread(Queue* q) {
    {
        tarnwick::GILGuard thread_state;
        tarnwick::GILReleaseGuard unlocked;
        q->worker_loop();
    }
    q->writer_running.store(false, std::memory_order_release);
}

void run_return_thread(Queue* q) {
    {
        tarnwick::GILGuard thread_state;
        tarnwick::GILReleaseGuard unlocked;
        q->return_loop();
    }
    q->return_loop_running.store(false, std::memory_order_release);
}

}  // namespace

void Queue::notify_all_threads() {
    wake_cv.notify_one();
    return_wake_cv.notify_one();
}

bool Queue::join_threads(JoinWait wait, std::chrono::steady_clock::time_point until) {
    const std::thread::id self = std::this_thread::get_id();
    const bool own = (writer_thread.joinable() && writer_thread.get_id() == self) ||
                     (return_thread.joinable() && return_thread.get_id() == self);
    if (wait != JoinWait::FOREVER && !own) {
        // Wait for both loops to end in short steps with the interpreter lock
        // released: between the steps, signal handlers run (a raising one, Ctrl-C's,
        // ends the wait) or the time allowed runs out.
        while (!threads_finished()) {
            {
                auto released = tarnwick::GILReleaseGuard::if_held();
                std::this_thread::sleep_for(kJoinPollStep);
            }
            if (threads_finished()) break;
            if (wait == JoinWait::INTERRUPTIBLE && PyGILState_Check() && PyErr_CheckSignals() < 0)
                return false;
            if (wait == JoinWait::UNTIL && std::chrono::steady_clock::now() >= until) return false;
        }
    }
    auto released = tarnwick::GILReleaseGuard::if_held();
    // Two Python threads may drain or close at once: one of them joins.
    std::lock_guard<std::mutex> lock(join_mutex);
    if (writer_thread.joinable() && writer_thread.get_id() != self) writer_thread.join();
    if (return_thread.joinable() && return_thread.get_id() != self) return_thread.join();
    return true;
}

bool Queue::resume() {
    if (closed || thread_started || !target || current_state() == STOPPED) return true;
    if (Queue_interpreter_exiting() || consuming_on_current_thread()) return true;
    prepare_target_resume();
    // prepare_resume() ran Python code, which may have changed the queue meanwhile.
    if (closed || thread_started || !target || current_state() == STOPPED) return true;
    set_state(ACTIVE);
    saw_shutdown = false;
    shutdown_flag.store(false, std::memory_order_release);
    worker_waiting.store(false, std::memory_order_release);
    return_thread_waiting.store(false, std::memory_order_release);
    return_thread_started = true;
    thread_started = true;
    return_loop_running.store(true, std::memory_order_release);
    try {
        return_thread = std::thread(run_return_thread, this);
    } catch (const std::system_error&) {
        return_loop_running.store(false, std::memory_order_release);
        return_thread_started = false;
        thread_started = false;
        PyErr_SetString(PyExc_RuntimeError, "cannot start the queue's return thread");
        return false;
    }
    writer_running.store(true, std::memory_order_release);
    try {
        writer_thread = std::thread(run_writer_thread, this);
    } catch (const std::system_error&) {
        writer_running.store(false, std::memory_order_release);
        shutdown_flag.store(true, std::memory_order_release);
        notify_all_threads();
        join_threads();
        drain_returned();
        return_thread_started = false;
        thread_started = false;
        shutdown_flag.store(false, std::memory_order_release);
        PyErr_SetString(PyExc_RuntimeError, "cannot start the queue's writer thread");
        return false;
    }
    return true;
}

bool Queue::drain(JoinWait wait, std::chrono::steady_clock::time_point until) {
    if (closed || !thread_started) return true;
    // The queue's own threads cannot wait for themselves.
    if (consuming_on_current_thread()) return true;
    CountScope busy(lifecycle_busy);
    if (current_state() == ACTIVE) {
        set_state(PAUSED);
        // Producers of other threads wait for the resume that follows; this thread's
        // own writes until then are given up at once.
        paused_by = current_thread_self();
        ++pause_serial;
    }
    shutdown_flag.store(true, std::memory_order_release);
    notify_all_threads();
    // Left as it is when the wait ends early: a later drain or close goes on waiting.
    if (!join_threads(wait, until)) return false;
    drain_returned();
    thread_started = false;
    return_thread_started = false;
    shutdown_flag.store(false, std::memory_order_release);
    return true;
}

bool Queue::close(JoinWait wait, std::chrono::steady_clock::time_point until) {
    if (!closed) {
        closed = true;
        set_state(STOPPED);
        shutdown_flag.store(true, std::memory_order_release);
        notify_all_threads();
    } else if (!writer_thread.joinable() && !return_thread.joinable()) {
        return true;  // closed before, and nothing left to wait for
    }
    // On the queue's own threads: they end by themselves, and the queue's destruction
    // joins them and releases what is left.
    if (consuming_on_current_thread()) return true;
    CountScope busy(lifecycle_busy);
    // A close whose wait ends early leaves the threads to a later close, the exit hook
    // or the destruction.
    if (!join_threads(wait, until)) return false;
    release_leftovers();
    reset_target_state();
    return true;
}

void Queue::disable() {
    if (closed || current_state() == STOPPED) return;
    set_state(STOPPED);
    shutdown_flag.store(true, std::memory_order_release);
    notify_all_threads();
}

// A close made on one of the queue's own threads could not join them; this does, and
// releases what they left behind.
bool Queue::join_leftover_threads(JoinWait wait, std::chrono::steady_clock::time_point until) {
    if (!writer_thread.joinable() && !return_thread.joinable()) return true;
    if (consuming_on_current_thread()) return true;
    CountScope busy(lifecycle_busy);
    if (!join_threads(wait, until)) return false;
    release_leftovers();
    return true;
}

// After both threads were joined: releases what is left in the rings without writing
// it; the caller holds the lifecycle mark.
void Queue::release_leftovers() {
    {
        tarnwick::GILGuard gil;
        release_side_values(true);
    }
    thread_started = false;
    return_thread_started = false;
    drain_returned();
    release_entries();
    drain_returned();
}

void Queue::abandon_threads() {
    const uint64_t values = unflushed_values.load(std::memory_order_relaxed) + entries.size();
    const uint64_t bytes = unflushed_bytes.load(std::memory_order_relaxed);
    std::fprintf(stderr,
                 "vostrel: the output accepted no bytes for %lld s; giving up with %llu "
                 "value%s (%llu serialised bytes) not written\n",
                 static_cast<long long>(kExitOutputWait.count()),
                 static_cast<unsigned long long>(values), values == 1 ? "" : "s",
                 static_cast<unsigned long long>(bytes));
    std::lock_guard<std::mutex> lock(join_mutex);
    if (return_thread.joinable()) {
        if (return_loop_running.load(std::memory_order_acquire))
            return_thread.detach();
        else
            return_thread.join();
    }
    if (writer_thread.joinable()) writer_thread.detach();
}

// Runs in the child after a fork() made while the threads ran (a drain() first is the
// proper way). The threads exist only in the parent, which also writes what was
// queued: the child lets go of its copies, starts its locks and rings afresh and is
// left paused, so that resume() can start new threads. Nothing here calls into
// the threading library: the thread handles are simply forgotten.
void Queue::forget_threads_after_fork() {
    // Only this thread's waits came along (a drained queue's producers wait for the
    // resume without threads running).
    producers_in_backoff = BackoffScope::on_this_thread(*this);
    if (!thread_started && !writer_thread.joinable() && !return_thread.joinable()) return;
    renew_after_fork(writer_thread);
    renew_after_fork(return_thread);
    renew_after_fork(wake_mutex);
    renew_after_fork(wake_cv);
    renew_after_fork(return_wake_mutex);
    renew_after_fork(return_wake_cv);
    renew_after_fork(join_mutex);
    writer_thread_self.store(0, std::memory_order_relaxed);
    return_thread_self.store(0, std::memory_order_relaxed);
    thread_started = false;
    return_thread_started = false;
    lifecycle_busy = 0;
    worker_gil = nullptr;
    shutdown_flag.store(false, std::memory_order_relaxed);
    worker_waiting.store(false, std::memory_order_relaxed);
    return_thread_waiting.store(false, std::memory_order_relaxed);
    return_loop_running.store(false, std::memory_order_relaxed);
    writer_running.store(false, std::memory_order_relaxed);
    QueueState s = current_state();
    if (s == ACTIVE) {
        // Paused by the fork on this thread, the child's only one: its writes until
        // resume() are given up without waiting.
        set_state(PAUSED);
        paused_by = current_thread_self();
        ++pause_serial;
    }
    if (s == DRAINING) set_state(STOPPED);
    QEntry e;
    while (try_pop_entry(e)) discard_entry(e);
    // Values kept for the parent's writer thread are the parent's to write.
    release_side_values(false);
    // The values of the run it was in (or was releasing) are written and released
    // there: this copy lets go of those it had not released, as of those waiting for
    // the return thread.
    release_run_values();
    PyObject* obj = nullptr;
    while (try_pop_returned(obj)) {
        if (!obj) continue;
        note_removed(queue_estimate_size(obj));
        Py_DECREF(obj);
    }
    // A pop or push the threads were making at the fork may have left the counts off.
    entries.reset();
    returned.reset();
}

void Queue::release_entries() {
    tarnwick::GILGuard gil;
    QEntry e;
    while (try_pop_entry(e)) discard_entry(e);
}

}  // namespace tarnwick_stream
