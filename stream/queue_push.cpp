// The producer side's waits: slot reserve, in-flight bytes, and the back-pressure step
// that either sleeps or asks push_fail_callback what to do.
#include "queue.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace tarnwick_stream {

namespace {

// Longest single back-pressure sleep: keeps the conversion to the clock's ticks finite.
constexpr double kMaxBackoffSeconds = 86400.0;

// Sleeps, with the interpreter lock released if this thread holds it.
void sleep_without_gil(std::chrono::duration<double> delay) {
    auto released = tarnwick::GILReleaseGuard::if_held();
    std::this_thread::sleep_for(delay);
}

}  // namespace

bool Queue::wait_for_slots(size_t n) {
    if (reject_push()) return false;
    // A ring can never have more free slots than it holds: wait for what it can hold
    // (an empty ring of the smallest capacity still fits the next operation).
    n = std::min(n, entries.capacity());
    if (!has_entry_slots(n)) ++push_waits;
    while (!has_entry_slots(n)) {
        notify_worker_now();
        if (!wait_with_push_backoff()) return false;
    }
    return true;
}

bool Queue::wait_for_inflight() {
    if (reject_push()) return false;
    // Releases returned objects itself, so finalisers run: marked like a back-pressure step.
    BackoffScope waiting(*this);
    ++push_waits;
    for (;;) {
        int64_t limit = inflight_limit();
        if (limit <= 0 || inflight() < limit) return true;
        drain_returned_with_gil(0);
        if (!over_inflight_limit()) return true;
        maybe_notify_return_thread(false);
        notify_worker_now();
        if (!wait_with_push_backoff()) return false;
    }
}

bool Queue::wait_with_push_backoff() {
    if (reject_push()) return false;
    BackoffScope waiting(*this);
    if (!push_fail_callback) {
        // Without a writer thread (a queue with no target) nothing will ever make
        // room: give up rather than wait forever.
        if (!thread_started) return false;
        maybe_notify_worker();
        maybe_notify_return_thread(true);
        sleep_without_gil(std::chrono::milliseconds(1));
        // A writer thread stuck on its output (a pipe nobody reads) would hold the
        // recording thread here for good: Ctrl-C ends the wait, with the signal
        // handler's exception set (not a stall: the caller passes it on).
        if (PyGILState_Check() && PyErr_CheckSignals() < 0) return false;
        return true;
    }
    tarnwick::GILGuard gil;
    PyObjectPtr callback = PyObjectPtr::from_borrowed(push_fail_callback);
    PyObjectPtr result(PyObject_CallNoArgs(callback.get()));
    if (!result) {
        PyErr_Clear();
        return false;
    }
    if (result.get() == Py_None) return false;
    double delay = PyFloat_AsDouble(result.get());
    if (delay == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (!(delay > 0.0)) delay = 0.0;  // negative (or NaN) means: try again at once
    delay = std::min(delay, kMaxBackoffSeconds);
    if (delay > 0.0) {
        tarnwick::GILReleaseGuard release;
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    return true;
}

bool Queue::drain_returned_with_gil(int64_t needed_size) {
    if (!PyGILState_Check()) return false;
    if (inflight_limit() <= 0) return true;
    while (needed_size + inflight() >= inflight_limit()) {
        PyObject* obj = nullptr;
        if (!try_pop_returned(obj)) break;
        if (!obj) return false;  // the stop marker: consumed, the return thread ends anyway
        note_removed(queue_estimate_size(obj));
        if (!queue_is_immortal(obj)) Py_DECREF(obj);
    }
    return needed_size + inflight() < inflight_limit();
}

void Queue::push_side(PyObject* const* values, Py_ssize_t n) {
    if (closed || current_state() == STOPPED) return;
    const int64_t limit = inflight_limit();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* obj = values[i];
        const int64_t size = queue_estimate_size(obj);
        // This thread cannot wait for room: beyond the bounds the value is dropped.
        if (side_values.size() >= kMaxSideValues ||
            (limit > 0 && size != 0 && inflight() + size > limit + kSideBytesAllowance)) {
            note_dropped(1);
            continue;
        }
        try {
            side_values.push_back(obj);
        } catch (const std::bad_alloc&) {
            note_dropped(1);
            continue;
        }
        Py_INCREF(obj);
        if (size != 0) reserve_inflight(size);
        side_bytes += size;
    }
    side_count.store(side_values.size(), std::memory_order_release);
    notify_worker_now();
}

void Queue::release_side_values(bool count_as_dropped) {
    std::vector<PyObject*> left;
    left.swap(side_values);
    side_count.store(0, std::memory_order_release);
    side_bytes = 0;
    if (count_as_dropped) note_dropped(left.size());
    for (PyObject* obj : left) {
        note_removed(queue_estimate_size(obj));
        Py_DECREF(obj);
    }
}

bool Queue::await_resume() {
    if (closed || current_state() != PAUSED) return accepting_pushes();
    if (Queue_interpreter_exiting() || paused_by == current_thread_self() ||
        pause_given_up == pause_serial)
        return false;
    BackoffScope waiting(*this);
    const uint64_t serial = pause_serial;
    const auto until = std::chrono::steady_clock::now() + kPausedWriteWait;
    while (!closed && current_state() == PAUSED) {
        if (Queue_interpreter_exiting()) return false;
        if (std::chrono::steady_clock::now() >= until) {
            pause_given_up = serial;
            return false;
        }
        sleep_without_gil(kJoinPollStep);
        if (PyErr_CheckSignals() < 0) return false;
    }
    return accepting_pushes();
}

bool Queue::wait_and_push_entry(QEntry e) {
    ++push_waits;
    for (;;) {
        if (!wait_with_push_backoff()) return false;
        if (reject_push()) return false;
        if (try_push_entry(e)) return true;
    }
}

}  // namespace tarnwick_stream
