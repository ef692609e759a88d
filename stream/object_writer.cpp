// The ObjectWriter's work: taking the write lock, turning values into queue items
// (one pointer entry per root for a target that writes whole values, such as a
// Persister; a flattened walk for any other target), interning strings, heartbeats,
// flushes, the stall rule and the trace.
#include "object_writer.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <utility>

#include "binding.h"
#include "container_kinds.h"
#include "gilguard.h"
#include "py_queue.h"
#include "python_error.h"
#include "queueentry.h"

namespace tarnwick_stream {

namespace {

// ---------------------------------------------------------------------------
// Trace

// Short text of a value for the trace, in a per-thread buffer (at most 255 chars).
const char* debugstr(PyObject* obj) {
    thread_local char buf[256];
    if (!obj) return "<null>";
    PyTypeObject* t = Py_TYPE(obj);
    if (obj == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
        t == &PyUnicode_Type || t == &PyBytes_Type) {
        PyObject* s = PyObject_Str(obj);
        const char* text = s ? PyUnicode_AsUTF8(s) : nullptr;
        if (text) {
            std::snprintf(buf, sizeof buf, "%s", text);
            Py_DECREF(s);
            return buf;
        }
        Py_XDECREF(s);
        PyErr_Clear();
    }
    std::snprintf(buf, sizeof buf, "<%s at %p>", t->tp_name, static_cast<void*>(obj));
    return buf;
}

void trace_root(ObjectWriter* w, PyObject* value) {
    const char* text = debugstr(value);
    std::fprintf(stderr, "Vostrel(%i) - ObjectWriter[%lu] -- %s\n", static_cast<int>(getpid()),
                 static_cast<unsigned long>(w->messages_written), text);
}

void trace_intern(ObjectWriter* w, PyObject* obj) {
    std::fprintf(stderr, "Vostrel(%i) - ObjectWriter[%lu] -- INTERN(%s)\n",
                 static_cast<int>(getpid()), static_cast<unsigned long>(w->messages_written),
                 Py_TYPE(obj)->tp_name);
}

// ---------------------------------------------------------------------------
// Flattening plan
//
// For a target that does not write whole values, a root is first walked, with the interpreter
// lock held throughout and no Python code run, into a list of steps that each hold a
// reference to their object. Only then is anything pushed. So a push that waits with
// the lock released cannot see a container change under it: every header carries the
// count of the elements that follow, no element is read after it could have been
// freed, and a value that cannot be represented is refused before anything is pushed.

struct Step {
    enum Kind : uint8_t { OBJECT, REF, INTERNED_STR, HEADER };
    Kind kind;
    Cmd cmd;         // HEADER: its container kind's command (container_kinds.h)
    uint64_t value;  // REF: handle; HEADER: element count
    PyObject* obj;   // OBJECT, INTERNED_STR: owned reference
};

// A step list taken from a per-thread cache so that repeated writes do not allocate;
// its references are released when it goes out of scope.
class Plan {
public:
    Plan() : steps_(std::move(cache())) { steps_.clear(); }
    ~Plan() {
        release();
        if (steps_.capacity() <= kMaxCachedSteps) cache() = std::move(steps_);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    std::vector<Step>& steps() { return steps_; }
    size_t size() const { return steps_.size(); }
    const Step& operator[](size_t i) const { return steps_[i]; }

    // Each step takes its reference once it is stored, so a failed append leaks none.
    void add_object(PyObject* obj) {
        steps_.push_back({Step::OBJECT, CMD_FLUSH, 0, obj});
        Py_INCREF(obj);
    }
    void add_ref(uint64_t handle) { steps_.push_back({Step::REF, CMD_FLUSH, handle, nullptr}); }
    void add_interned_str(PyObject* s) {
        steps_.push_back({Step::INTERNED_STR, CMD_FLUSH, 0, s});
        Py_INCREF(s);
    }
    void add_header(Cmd cmd, uint64_t n) { steps_.push_back({Step::HEADER, cmd, n, nullptr}); }

    // Drops the references (finalisers may run) and empties the list.
    void release() {
        // Swap out first: a finaliser that writes again uses a list of its own.
        std::vector<Step> old;
        old.swap(steps_);
        for (Step& s : old) Py_XDECREF(s.obj);
        old.clear();
        if (steps_.capacity() < old.capacity()) steps_.swap(old);
    }

private:
    static constexpr size_t kMaxCachedSteps = 4096;
    static std::vector<Step>& cache() {
        thread_local std::vector<Step> c;
        return c;
    }
    std::vector<Step> steps_;
};

// Containers on the path from the root to the value being walked.
struct Ancestors {
    PyObject* items[MAX_FLATTEN_DEPTH];
    int n = 0;
    bool contains(PyObject* o) const {
        for (int i = 0; i < n; ++i)
            if (items[i] == o) return true;
        return false;
    }
};

bool flatten(ObjectWriter* w, Plan& plan, PyObject* obj, int depth, Ancestors& path);

bool flatten_container(ObjectWriter* w, Plan& plan, const ContainerKind& kind, PyObject* obj,
                       int depth, Ancestors& path) {
    Py_ssize_t n = container_length(kind, obj);
    // The queue's own checks, with its OverflowError texts.
    if (!check_entry_length(static_cast<uint64_t>(n))) return false;
    path.items[path.n++] = obj;
    bool ok = true;
    plan.add_header(kind.command, static_cast<uint64_t>(n));
    if (!holds_pairs(kind)) {
        PyObject** items = PySequence_Fast_ITEMS(obj);  // a list's or a tuple's
        for (Py_ssize_t i = 0; ok && i < n; ++i)
            ok = flatten(w, plan, items[i], depth + 1, path);
    } else {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (ok && PyDict_Next(obj, &pos, &key, &value)) {
            ok = flatten(w, plan, key, depth + 1, path) && flatten(w, plan, value, depth + 1, path);
        }
    }
    --path.n;
    return ok;
}

// Appends the steps for one value. Runs no Python code, so nothing changes while it
// walks; fails with a Python error set (nothing will be pushed then).
bool flatten(ObjectWriter* w, Plan& plan, PyObject* obj, int depth, Ancestors& path) {
    if (Binding_Check(obj)) {
        uint64_t handle = Binding_Handle(obj);
        if (!check_entry_handle(handle)) return false;
        plan.add_ref(handle);
        return true;
    }
    uint64_t address = pointer_handle(obj);
    if (w->interned_handles.find(address) != w->interned_handles.end()) {
        plan.add_ref(address);
        return true;
    }
    PyTypeObject* t = Py_TYPE(obj);
    if (t == &PyMemoryView_Type) {
        PyObjectPtr copy(PyBytes_FromObject(obj));
        if (!copy) return false;
        plan.add_object(copy.get());
        return true;
    }
    if (t == &PyUnicode_Type && is_interned_unicode(obj)) {
        plan.add_interned_str(obj);
        return true;
    }
    const ContainerKind* kind = container_kind_of_type(t);
    if (kind && depth < MAX_FLATTEN_DEPTH && !path.contains(obj))
        return flatten_container(w, plan, *kind, obj, depth, path);
    plan.add_object(obj);
    return true;
}

bool build_plan(ObjectWriter* w, Plan& plan, PyObject* obj) {
    Ancestors path;
    try {
        return flatten(w, plan, obj, 0, path);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Pushing

// This thread's identity, for the write lock and the queue-thread test.
uintptr_t current_thread() { return current_thread_self(); }

// Writes made on the queue's own threads are refused.
bool on_queue_thread(Queue* q, uintptr_t me) { return q->consuming_on_thread(me); }

// The queue's target writes whole values: a root travels as one pointer entry. The
// queue settled the answer when it bound the target (a flag beside the fields every
// push reads), so that a recorded value does not have to ask the target itself.
bool whole_values(Queue* q) { return q->target_writes_whole_values(); }


// One operation of the writer on the queue that was attached when it took the lock.
struct Op {
    ObjectWriter* w;
    PyObject* queue_obj;  // kept alive by the caller for the whole operation
    uintptr_t me;         // the calling thread

    Op(ObjectWriter* writer, PyObject* queue, uintptr_t self)
        : w(writer), queue_obj(queue), me(self) {}
    // Read through the object each time: Python code run by the operation (a
    // finaliser, a trace's conversion) may re-initialise the queue in between.
    Queue* q() const { return Queue_get(queue_obj); }

    bool disabled() const {
        return !queue_obj || !q()->accepting_pushes() || on_queue_thread(q(), me);
    }
    // Disabled for now only: the queue is paused by a drain, and resumes soon.
    bool paused() const { return queue_obj && q()->paused_for_writes(me); }

    // Before a root, with `remaining` roots of the call left: true when the queue
    // takes it. A queue paused by a drain is waited for; the roots given up are
    // counted. False with a Python error set when a signal handler raised meanwhile.
    bool ready_for_root(Py_ssize_t remaining) {
        if (!queue_obj) return false;
        if (q()->accepting_pushes()) [[likely]]
            return !on_queue_thread(q(), me);
        return wait_for_resume(remaining);
    }
    [[gnu::noinline, gnu::cold]] bool wait_for_resume(Py_ssize_t remaining) {
        if (!paused()) return false;
        if (q()->await_resume()) return true;
        q()->note_given_up(static_cast<uint64_t>(remaining));
        return false;
    }

    // The stall rule. A push fails either because the wait gave up (push_fail_callback
    // said so) while the queue still accepts pushes: a stall, reported and recording
    // disabled; or because the queue's owner drained, disabled or closed it meanwhile:
    // not a stall, so recording is left to follow the queue's state; or because a
    // signal handler raised during the wait (Ctrl-C): not a stall either, and the
    // operation ends with that exception.
    bool check(bool ok) {
        if (!ok) [[unlikely]]
            push_failed();
        return ok;
    }
    [[gnu::noinline, gnu::cold]] void push_failed() {
        if (PyErr_Occurred()) return;
        if (queue_obj && q()->accepting_pushes()) {
            std::fputs("vostrel: writer queue stalled, disabling recording\n", stderr);
            q()->disable();
        }
    }

    void intern_value(PyObject* obj, uint64_t address) {
        if (disabled()) return;
        if (w->verbose) trace_intern(w, obj);
        bool ok = q()->push_intern(obj, address);
        if (ok) {
            ++w->messages_written;
            // Recorded only once the definition is in the ring.
            w->interned_handles.emplace(address, Py_NewRef(obj));
        }
        check(ok);
    }

    // Pushes an intern definition for obj unless one was pushed already.
    uint64_t ensure_interned(PyObject* obj) {
        uint64_t address = pointer_handle(obj);
        if (w->interned_handles.find(address) == w->interned_handles.end())
            intern_value(obj, address);
        return address;
    }

    // Pushes steps [begin, end); stops at the first failure or once disabled.
    void push_steps(const Plan& plan, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (disabled()) return;
            const Step& s = plan[i];
            bool ok = true;
            switch (s.kind) {
                case Step::OBJECT: ok = q()->push_obj(s.obj); break;
                case Step::REF: ok = q()->push_ref(s.value); break;
                case Step::HEADER: ok = q()->push_command(s.cmd, s.value); break;
                case Step::INTERNED_STR: {
                    uint64_t address = ensure_interned(s.obj);
                    if (disabled() || PyErr_Occurred()) return;
                    ok = q()->push_ref(address);
                    break;
                }
            }
            if (!check(ok)) return;
        }
    }

    bool write_values(PyObject* const* values, Py_ssize_t n);
    bool flush();
    bool heartbeat(PyObject* payload);
    bool intern(PyObject* obj);
    bool fits_at_once(size_t slots, int64_t bytes) const;
    bool at_once(DeferredOp::Kind kind, PyObject* obj);
    void run_deferred(bool at_once_only = false);
};

bool Op::write_values(PyObject* const* values, Py_ssize_t n) {
    if (whole_values(q())) {
        // One pointer entry per root; the target serialises it on the writer thread.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!ready_for_root(n - i)) break;
            if (w->verbose) trace_root(w, values[i]);
            if (!check(q()->push_obj(values[i])) && PyErr_Occurred()) return false;
            ++w->messages_written;
        }
        return !PyErr_Occurred();
    }
    Plan plan;
    // Where each root's steps end.
    std::vector<size_t> ends;
    ends.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!build_plan(w, plan, values[i])) return false;
        ends.push_back(plan.size());
    }
    size_t begin = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!ready_for_root(n - i)) break;
        if (w->verbose) trace_root(w, values[i]);
        push_steps(plan, begin, ends[static_cast<size_t>(i)]);
        if (PyErr_Occurred()) return false;
        begin = ends[static_cast<size_t>(i)];
        ++w->messages_written;
    }
    return !PyErr_Occurred();  // a signal handler may have raised in ready_for_root()
}

bool Op::flush() {
    check(q()->push_flush());
    return !PyErr_Occurred();
}

bool Op::heartbeat(PyObject* payload) {
    Plan plan;
    if (!build_plan(w, plan, payload)) return false;
    if (!check(q()->push_heartbeat())) return !PyErr_Occurred();
    push_steps(plan, 0, plan.size());
    if (!disabled() && !PyErr_Occurred()) check(q()->push_flush());
    return !PyErr_Occurred();
}

bool Op::intern(PyObject* obj) {
    ensure_interned(obj);
    return !PyErr_Occurred();
}

// Entries and in-flight bytes that pushing plan steps [begin, end) adds at most (an
// interned string may add its definition too).
void count_steps(const Plan& plan, size_t begin, size_t end, size_t& slots, int64_t& bytes) {
    for (size_t i = begin; i < end; ++i) {
        const Step& s = plan[i];
        slots += s.kind == Step::INTERNED_STR ? 4 : 1;
        if (s.kind == Step::OBJECT || s.kind == Step::INTERNED_STR)
            bytes += queue_estimate_size(s.obj);
    }
}

// True when `slots` more entries carrying `bytes` more in-flight bytes go into the ring
// with no push waiting: the slot reserve after them and the in-flight limit still hold.
// The writer and return threads only free slots and bytes meanwhile.
bool Op::fits_at_once(size_t slots, int64_t bytes) const {
    Queue* queue = q();
    if (!queue->has_entry_slots(slots + INTERN_SLOT_RESERVE)) return false;
    const int64_t limit = queue->inflight_limit();
    return limit <= 0 || bytes == 0 || queue->inflight() + bytes < limit;
}

// One operation on one of a queue's own threads (must_not_wait), with the write lock
// taken free: done now if no push of it has to wait, else given up. A value or a
// heartbeat given up is counted as dropped; a flush (the writer thread flushes after
// each batch anyway) or an intern definition (pushed again when a value needs it)
// is skipped. False with a Python error set.
bool Op::at_once(DeferredOp::Kind kind, PyObject* obj) {
    if (!queue_obj || on_queue_thread(q(), me)) return true;
    const bool counted = kind == DeferredOp::ROOT || kind == DeferredOp::HEARTBEAT;
    if (!q()->accepting_pushes()) {
        // A drain's pause is not waited for either.
        if (counted && paused()) q()->note_given_up(1);
        return true;
    }
    Plan plan;
    size_t slots = 0;
    int64_t bytes = 0;
    switch (kind) {
        case DeferredOp::ROOT:
            if (whole_values(q())) {
                slots = 1;
                bytes = queue_estimate_size(obj);
                break;
            }
            if (!build_plan(w, plan, obj)) return false;
            count_steps(plan, 0, plan.size(), slots, bytes);
            break;
        case DeferredOp::HEARTBEAT:
            if (!build_plan(w, plan, obj)) return false;
            count_steps(plan, 0, plan.size(), slots, bytes);
            slots += 2;  // the marker and the flush
            break;
        case DeferredOp::FLUSH: slots = 1; break;
        case DeferredOp::INTERN:
            slots = 3;
            bytes = queue_estimate_size(obj);
            break;
    }
    // The trace runs Python code, which lets other threads push: before the check.
    if (kind == DeferredOp::ROOT && w->verbose) trace_root(w, obj);
    if (!fits_at_once(slots, bytes)) {
        if (counted) q()->note_dropped(1);
        return true;
    }
    switch (kind) {
        case DeferredOp::ROOT:
            if (plan.size() == 0) {
                check(q()->push_obj(obj));
            } else {
                push_steps(plan, 0, plan.size());
            }
            ++w->messages_written;
            return !PyErr_Occurred();
        case DeferredOp::HEARTBEAT: return heartbeat(obj);
        case DeferredOp::FLUSH: return flush();
        case DeferredOp::INTERN: return intern(obj);
    }
    return true;
}

// Runs what re-entrant calls queued while this operation held the lock, each at once
// (Op::at_once) with `at_once_only`. Their errors have no caller left to receive them
// and are cleared; nothing is thrown. The operation's own exception (Ctrl-C during its
// wait) is set aside meanwhile and goes to its caller.
void Op::run_deferred(bool at_once_only) {
    if (w->deferred.empty()) return;
    struct SetAside {
        PyObject* exc = PyErr_GetRaisedException();
        ~SetAside() {
            if (exc) PyErr_SetRaisedException(exc);
        }
    } own_error;
    size_t i = 0;
    while (i < w->deferred.size()) {
        DeferredOp d = w->deferred[i];
        w->deferred[i].obj = nullptr;
        ++i;
        PyObjectPtr held(d.obj);
        if (disabled()) continue;
        bool ok = true;
        try {
            if (at_once_only) {
                ok = at_once(d.kind, d.obj);
            } else switch (d.kind) {
                case DeferredOp::ROOT: ok = write_values(&d.obj, 1); break;
                case DeferredOp::FLUSH: ok = flush(); break;
                case DeferredOp::HEARTBEAT: ok = heartbeat(d.obj); break;
                case DeferredOp::INTERN: ok = intern(d.obj); break;
            }
        } catch (abi::__forced_unwind&) {
            throw;  // a thread ending while it waits for the interpreter lock
        } catch (...) {
            ok = false;
        }
        if (!ok) PyErr_Clear();
        // A long chain (each deferred write waiting and deferring the next) keeps
        // the list short: done entries go.
        if (i >= 64 && 2 * i >= w->deferred.size()) {
            auto done = w->deferred.begin() + static_cast<std::ptrdiff_t>(i);
            w->deferred.erase(w->deferred.begin(), done);
            i = 0;
        }
    }
    // References are dropped by `held` above as each one is done.
    w->deferred.clear();
}

// Takes over, in a forked child, a write lock held in the parent at the fork (taken in
// an earlier fork generation, by a thread the child does not have) instead of waiting
// for it forever. Runs with the interpreter lock held, before any thread of the child
// can wait on it.
void reset_write_lock_after_fork(ObjectWriter* w) {
    // The parent's holder or waiters may have left the mutex and condition variable in
    // any state. The parent's waiting threads do not exist here: no ticket is
    // outstanding.
    renew_after_fork(w->write_mutex);
    renew_after_fork(w->write_cv);
    w->write_owner = 0;
    w->write_next_ticket = w->write_serving + 1;
    w->write_generation = fork_generation();
    std::vector<DeferredOp> left;
    left.swap(w->deferred);
    for (DeferredOp& d : left) Py_XDECREF(d.obj);
}

// Takes a free write lock. A release may leave the lock free while a thread is first
// in line (it takes the lock a moment later); in a child forked in that moment the
// tickets are the parent's threads', which the child does not have: its first take
// drops them, or a later release would hand the lock to a thread that never comes.
void take_write_lock(ObjectWriter* w, uintptr_t me) {
    const uint64_t generation = fork_generation();
    if (w->write_generation != generation) [[unlikely]]
        reset_write_lock_after_fork(w);
    w->write_owner = me;
    w->write_generation = generation;
}

// Threads that drew a ticket and have not had their turn yet.
bool write_lock_waiters(const ObjectWriter* w) { return w->write_serving + 1 < w->write_next_ticket; }

// How long the first waiting thread waits before a release hands the lock to it
// rather than freeing it for whichever running thread asks next.
constexpr int64_t kWriteLockHandOverNs = 1'000'000;

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Moves the turn to the waiter after the one served now (both locks held by the caller
// through `g`): it is first in line from now on.
void serve_next(ObjectWriter* w, const std::lock_guard<std::mutex>& g) {
    (void)g;
    ++w->write_serving;
    w->write_head_since_ns = steady_now_ns();
}

// Half the in-flight limit or more is in flight in the attached queue.
bool inflight_pressure(const ObjectWriter* w) {
    if (!w->queue) return false;
    const Queue* q = Queue_get(w->queue);
    const int64_t limit = q->inflight_limit();
    return limit > 0 && q->inflight() >= limit / 2;
}

// Frees the write lock, or hands it to the first waiting thread once that has waited
// long enough. Freeing it while threads wait lets the running thread write on
// instead of waiting for a thread switch per write; the first waiter wakes by itself
// when its time is up and takes the lock if it is free. Near the in-flight limit the
// threads take turns at once instead: the values in flight are then shared among
// them, where a thread writing a streak would make its own allocations the peak
// (the allocator keeps a thread's peak for that thread).
void release_write_lock(ObjectWriter* w) {
    if (!write_lock_waiters(w) ||
        (steady_now_ns() - w->write_head_since_ns < kWriteLockHandOverNs &&
         !inflight_pressure(w))) [[likely]] {
        w->write_owner = 0;
        return;
    }
    w->write_owner = WRITE_LOCK_HANDED_OVER;
    w->write_generation = fork_generation();
    {
        std::lock_guard<std::mutex> g(w->write_mutex);
        serve_next(w, g);
    }
    w->write_cv.notify_all();
}

// Holds the write lock for one operation (see the fields in object_writer.h). Taking a
// free lock is two plain field accesses under the interpreter lock; a thread that
// finds it taken draws a ticket, releases the interpreter lock and sleeps until the
// lock is handed to it, or until it is first in line and may take a free lock. During
// finalisation nothing waits (the holder may be a thread the interpreter has stopped):
// the operation is refused instead (acquired() false).
class WriteLock {
public:
    WriteLock(ObjectWriter* w, uintptr_t me) : w_(w) {
        if (w->write_owner != 0) {
            if (w->write_generation != fork_generation()) {
                reset_write_lock_after_fork(w);
            } else if (_Py_IsFinalizing()) {
                w_ = nullptr;
                return;
            } else {
                wait_for_turn();
            }
            blocked_ = true;
        }
        take_write_lock(w, me);
    }
    ~WriteLock() { unlock_now(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool acquired() const { return w_ != nullptr; }
    // The interpreter lock was released while waiting: anything may have changed.
    bool blocked() const { return blocked_; }

    void unlock_now() {
        if (!w_) return;
        release_write_lock(w_);
        w_ = nullptr;
    }

private:
    // Returns with the interpreter lock held and the write lock this thread's to take.
    void wait_for_turn() {
        ObjectWriter* w = w_;
        const uint64_t ticket = w->write_next_ticket++;
        if (ticket == w->write_serving + 1) {
            std::lock_guard<std::mutex> g(w->write_mutex);
            w->write_head_since_ns = steady_now_ns();
        }
        // Once this thread has been first in line for the hand-over time, the next
        // release hands the lock to it: it need not look at the lock again before.
        bool overdue = false;
        for (;;) {
            wait_without_interpreter_lock(ticket, overdue);
            if (w->write_serving == ticket) return;  // handed over
            if (w->write_owner == 0) {
                // First in line, with the lock free: taken.
                {
                    std::lock_guard<std::mutex> g(w->write_mutex);
                    serve_next(w, g);
                }
                w->write_cv.notify_all();  // the next waiter is first in line now
                return;
            }
            overdue = true;
        }
    }

    // Sleeps until the lock is handed to this thread, or until it has been first in
    // line for the hand-over time (unless `overdue`). write_serving and the time are
    // read under write_mutex, and the releaser moves them with it held, so a wake-up
    // cannot be missed. write_mutex is never held while waiting for the interpreter lock.
    void wait_without_interpreter_lock(uint64_t ticket, bool overdue) {
        ObjectWriter* w = w_;
        tarnwick::GILReleaseGuard released;
        std::unique_lock<std::mutex> lk(w->write_mutex);
        auto served = [&] { return w->write_serving == ticket; };
        if (overdue) {
            w->write_cv.wait(lk, served);
            return;
        }
        w->write_cv.wait(lk, [&] { return w->write_serving + 1 >= ticket; });
        if (served()) return;
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(w->write_head_since_ns + kWriteLockHandOverNs));
        w->write_cv.wait_until(lk, deadline, served);
    }

    ObjectWriter* w_;
    bool blocked_ = false;
};

// Whether the lock holder's re-entrant call may be deferred. A call made while the
// holder's push waits (from its push_fail_callback, or a finaliser run by the wait)
// is kept once per wait: a callback consulted at every retry would otherwise queue a
// write per retry, and each of those writes waits and retries in turn.
bool admit_deferral(ObjectWriter* w) {
    if (!w->queue) return true;
    Queue* q = Queue_get(w->queue);
    if (q->producers_in_backoff == 0) return true;
    if (w->deferred_in_wait == q->push_waits) return false;
    w->deferred_in_wait = q->push_waits;
    return true;
}

// Queues an operation asked for by the lock holder itself; returns false with
// MemoryError when it cannot.
bool defer(ObjectWriter* w, DeferredOp::Kind kind, PyObject* obj) {
    try {
        w->deferred.push_back({kind, Py_XNewRef(obj)});
    } catch (const std::bad_alloc&) {
        Py_XDECREF(obj);
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Runs body(op) under the write lock, then the deferred operations. The caller found
// the writer enabled; unless taking the lock released the interpreter lock, that
// still holds.
template <typename Body>
bool locked(ObjectWriter* w, uintptr_t me, Body body, bool at_once_only = false) {
    // A reference to the queue for the operation's whole length, dropped after the
    // lock: detaching the queue from another thread while a push waits cannot free it.
    PyObjectPtr queue;
    bool ok = true;
    {
        WriteLock lock(w, me);
        if (!lock.acquired()) return true;
        queue = PyObjectPtr::from_borrowed(w->queue);
        Op op(w, queue.get(), me);
        const uint64_t generation = queue ? Queue_get(queue.get())->generation : 0;
        if (w->interned_for != w->attach_count || w->interned_generation != generation) {
            // Definitions pushed into an earlier queue, or into this queue before it
            // was re-initialised, are unknown to it now.
            w->interned_for = w->attach_count;
            w->interned_generation = generation;
            w->forget_interned();
        }
        if (lock.blocked() && op.disabled() && !op.paused()) return true;
        try {
            ok = body(op);
            op.run_deferred(at_once_only);
        } catch (...) {
            convert_current_exception("ObjectWriter push failed");
            ok = false;
        }
        if (!w->deferred.empty()) {
            // Left behind by a failure: dropped, but not while the lock is held.
            std::vector<DeferredOp> left;
            left.swap(w->deferred);
            lock.unlock_now();
            for (DeferredOp& d : left) Py_XDECREF(d.obj);
        }
    }
    return ok;
}

// Kept out of line so that the fast path below stays small.
[[gnu::noinline, gnu::cold]] void run_deferred_of(Op& op) { op.run_deferred(); }

// The path every value takes when recording to a target that writes whole values (a
// Persister), for a writer found enabled, with the write lock free and no trace: the
// general path's steps without its bookkeeping, so that a recorded value costs little
// more than its push. `q` is the native queue of `queue_obj`: the pushes' waits refuse
// to replace it meanwhile.
[[gnu::flatten]] bool write_whole_roots(ObjectWriter* w, PyObject* queue_obj, Queue* q,
                                       uintptr_t me, PyObject* const* values, Py_ssize_t n) {
    take_write_lock(w, me);
    // A push may release the interpreter lock; the queue must outlive the operation
    // even if another thread detaches it meanwhile.
    Py_INCREF(queue_obj);
    Op op(w, queue_obj, me);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!op.ready_for_root(n - i)) [[unlikely]]
            break;
        if (!op.check(q->push_obj(values[i]))) [[unlikely]] {
            if (PyErr_Occurred()) break;  // interrupted
        }
        ++w->messages_written;
    }
    const bool ok = !PyErr_Occurred();
    if (!w->deferred.empty()) [[unlikely]]
        run_deferred_of(op);
    release_write_lock(w);
    Py_DECREF(queue_obj);
    return ok;
}

// The commonest call of all, writer(value) to such a target, when the push cannot
// wait: write_whole_roots's steps for one value. As the push can neither
// release the interpreter lock nor run Python code, no other thread can run meanwhile
// and no re-entrant call can come: taking and giving back the (free) write lock
// around it would change nothing anyone sees, and it needs no reference to the queue.
// False (nothing done) when the push could wait: the caller takes the general path.
[[gnu::always_inline]] inline bool write_one_root_no_wait(ObjectWriter* w, Queue* q,
                                                          PyObject* value) {
    if (!q->push_obj_at_once(value)) return false;
    ++w->messages_written;
    return true;
}

bool disabled_for(const ObjectWriter* w, uintptr_t me) {
    PyObject* q = w->queue;
    return !q || !Queue_get(q)->accepting_pushes() || on_queue_thread(Queue_get(q), me);
}


// A call on one of the queue's own threads, or of another queue's, which must not
// wait for the queue: the values go to its side list, written after the current batch.
PyObject* write_on_queue_thread(ObjectWriter* w, Queue* q, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "ObjectWriter does not accept keyword arguments");
        return nullptr;
    }
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    q->push_side(args, n);
    w->messages_written += static_cast<uint64_t>(n);
    Py_RETURN_NONE;
}

// The attached queue is paused by a drain: a write waits for its resume (or counts
// its values given up) under the write lock instead of being silently refused.
bool paused_for(const ObjectWriter* w, uintptr_t me) {
    PyObject* q = w->queue;
    return q && Queue_get(q)->paused_for_writes(me);
}

bool write_all_as(ObjectWriter* w, uintptr_t me, PyObject* const* values, Py_ssize_t n) {
    if (w->write_owner == 0 && !w->verbose && w->interned_for == w->attach_count) {
        Queue* q = Queue_get(w->queue);
        if (whole_values(q)) [[likely]]
            return write_whole_roots(w, w->queue, q, me, values, n);
    }
    if (w->write_owner == me) {
        if (!admit_deferral(w)) return true;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!defer(w, DeferredOp::ROOT, values[i])) return false;
        return true;
    }
    return locked(w, me, [&](Op& op) { return op.write_values(values, n); });
}

// On one of a queue's own threads: this queue's, or another queue's, whose writer
// thread releases the values it wrote and so runs finalisers that record here. Such a
// thread must not wait for this queue's write lock or ring room: the producer holding
// the lock may be waiting for room that only the blocked writer thread would make.
bool must_not_wait() { return active_consumer_queue != nullptr; }

// Values written ahead of the lock holder's deferred operations on such a thread: at
// most this many; beyond it they are given up like values that do not fit.
constexpr size_t kMaxDeferredForOthers = kMaxSideValues;

// An operation on such a thread (the lock not its own). With the write lock held by
// another thread, it joins the holder's deferred operations: the holder is a producer,
// which may wait, and runs them after its own, in the order they came. With the lock
// free, it is done at once or given up (Op::at_once). False with a Python error set.
bool without_waiting(ObjectWriter* w, uintptr_t me, DeferredOp::Kind kind, PyObject* obj) {
    if (w->write_owner != 0 && w->write_generation == fork_generation()) {
        if (w->deferred.size() < kMaxDeferredForOthers) return defer(w, kind, obj);
        if (w->queue && (kind == DeferredOp::ROOT || kind == DeferredOp::HEARTBEAT))
            Queue_get(w->queue)->note_dropped(1);
        return true;
    }
    return locked(w, me, [&](Op& op) { return op.at_once(kind, obj); }, true);
}

// Every call that the path in ObjectWriter::call does not finish.
[[gnu::noinline]] PyObject* call_general(ObjectWriter* w, uintptr_t me, PyObject* const* args,
                                         size_t nargsf, PyObject* kwnames) {
    PyObject* queue = w->queue;
    // Nor must one of another queue's threads wait for this queue: its writer thread
    // releases the values it wrote, and a finaliser recording here from there would
    // wait for this queue's writer thread, which may be waiting for that queue.
    if (queue &&
        (on_queue_thread(Queue_get(queue), me) || active_consumer_queue != nullptr) &&
        whole_values(Queue_get(queue)))
        return write_on_queue_thread(w, Queue_get(queue), args, nargsf, kwnames);
    if (disabled_for(w, me) && !paused_for(w, me)) Py_RETURN_NONE;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "ObjectWriter does not accept keyword arguments");
        return nullptr;
    }
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (must_not_wait() && w->write_owner != me) [[unlikely]] {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!without_waiting(w, me, DeferredOp::ROOT, args[i])) return nullptr;
        Py_RETURN_NONE;
    }
    if (!write_all_as(w, me, args, n)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

ObjectWriter::~ObjectWriter() {
    for (DeferredOp& d : deferred) Py_XDECREF(d.obj);
    deferred.clear();
    clear();
}

void ObjectWriter::configure(PyObject* queue_obj, bool verbose_flag, bool quit_on_error_flag) {
    verbose = verbose_flag;
    quit_on_error = quit_on_error_flag;
    messages_written = 0;
    attach(queue_obj);
}

void ObjectWriter::attach(PyObject* queue_obj) {
    PyObject* old = std::exchange(queue, Py_XNewRef(queue_obj));
    ++attach_count;
    Py_XDECREF(old);
}

void ObjectWriter::forget_interned() {
    if (interned_handles.empty()) return;
    // Swapped out first: a finaliser run by a release may write again.
    tsl::robin_map<uint64_t, PyObject*> old;
    old.swap(interned_handles);
    for (auto& kv : old) Py_DECREF(kv.second);
}

int ObjectWriter::traverse(visitproc visit, void* arg) const {
    Py_VISIT(queue);
    for (auto& kv : interned_handles) Py_VISIT(kv.second);
    return 0;
}

void ObjectWriter::clear() {
    forget_interned();
    PyObject* q = std::exchange(queue, nullptr);
    Py_XDECREF(q);
}

bool ObjectWriter::disabled() const { return disabled_for(this, current_thread()); }

PyObject* ObjectWriter::call(PyObject* const* args, size_t nargsf, PyObject* kwnames,
                             Queue*& queue_hint) {
    uintptr_t me = current_thread();
    // writer(value) to a target that writes whole values, with the writer enabled, its
    // lock free and no trace, and a push that cannot wait; anything else takes the
    // general path, which makes every check again in its own order. The native queue
    // comes from the hint, one step nearer than through the queue object, once the two
    // agree.
    PyObject* queue_obj = queue;
    if (queue_obj && !kwnames && PyVectorcall_NARGS(nargsf) == 1 && write_owner == 0 &&
        !verbose && interned_for == attach_count) [[likely]] {
        Queue* q = queue_hint;
        if (q == Queue_get(queue_obj) && q->accepting_pushes() && !on_queue_thread(q, me) &&
            whole_values(q) && write_one_root_no_wait(this, q, args[0])) [[likely]]
            Py_RETURN_NONE;
        queue_hint = Queue_get(queue_obj);
    }
    return call_general(this, me, args, nargsf, kwnames);
}

bool ObjectWriter::flush() {
    uintptr_t me = current_thread();
    if (write_owner == me) return !admit_deferral(this) || defer(this, DeferredOp::FLUSH, nullptr);
    if (must_not_wait()) [[unlikely]]
        return without_waiting(this, me, DeferredOp::FLUSH, nullptr);
    return locked(this, me, [](Op& op) { return op.flush(); });
}

bool ObjectWriter::heartbeat(PyObject* payload) {
    uintptr_t me = current_thread();
    if (write_owner == me)
        return !admit_deferral(this) || defer(this, DeferredOp::HEARTBEAT, payload);
    if (must_not_wait()) [[unlikely]]
        return without_waiting(this, me, DeferredOp::HEARTBEAT, payload);
    return locked(this, me, [&](Op& op) { return op.heartbeat(payload); });
}

bool ObjectWriter::intern(PyObject* obj) {
    uintptr_t me = current_thread();
    if (write_owner == me) return !admit_deferral(this) || defer(this, DeferredOp::INTERN, obj);
    if (must_not_wait()) [[unlikely]]
        return without_waiting(this, me, DeferredOp::INTERN, obj);
    return locked(this, me, [&](Op& op) { return op.intern(obj); });
}

void ObjectWriter::disable() {
    if (queue) Queue_get(queue)->disable();
}

void ObjectWriter::push_shutdown() {
    if (!queue) return;
    Queue* q = Queue_get(queue);
    // The queue's own threads never produce into it.
    if (q->consuming_on_current_thread()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        (void)q->push_shutdown();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ending while it waits for the interpreter lock
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace tarnwick_stream
