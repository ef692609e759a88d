// The Queue: a bounded ring of queue entries from the recording threads to one
// background writer thread that drives a target (a Persister or a Python object), plus
// a return ring through which written objects go to a second thread for release.
//
// This header holds the native queue and its producer side, which runs on Python
// threads holding the interpreter lock. The writer thread, the return thread and the
// lifecycle live in queue_worker.cpp, queue_return.cpp and queue.cpp; the process hooks
// (interpreter exit, fork) in queue_hooks.cpp; the Python type, whose objects each own
// one native queue, in py_queue.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "gilguard.h"
#include "native_ptr.h"
#include "queue_target.h"
#include "queueentry.h"
#include "size.h"
#include "spsc_ring.h"

namespace tarnwick_stream {

enum QueueState : int32_t {
    ACTIVE = 0,    // pushes are accepted
    PAUSED = 1,    // drained; pushes refused until resume
    DRAINING = 2,  // a target failure is being handled
    STOPPED = 3,   // final for this configuration
};

inline constexpr Py_ssize_t kMinQueueCapacity = 5;
inline constexpr Py_ssize_t DEFAULT_QUEUE_CAPACITY = 65536;
inline constexpr int64_t DEFAULT_INFLIGHT_LIMIT = 134217728;  // 128 MiB
inline constexpr int32_t DEFAULT_WORKER_WAIT_TIMEOUT_MS = 100;

// Slots every producer operation leaves free for the next one (which appends at most
// three entries), and after an intern definition.
inline constexpr size_t PUSH_SLOT_RESERVE = 4;
inline constexpr size_t INTERN_SLOT_RESERVE = 6;

inline size_t clamp_queue_capacity(Py_ssize_t capacity) {
    return static_cast<size_t>(capacity < kMinQueueCapacity ? kMinQueueCapacity : capacity);
}

// Texts of the OverflowError raised for values that a queue entry cannot carry.
inline constexpr const char* HANDLE_TOO_LARGE_MESSAGE =
    "binding handle too large for a queue entry";
inline constexpr const char* COLLECTION_TOO_LARGE_MESSAGE =
    "collection too large for a queue entry";

// True when the handle fits a ref entry; else OverflowError is set.
inline bool check_entry_handle(uint64_t handle) {
    if (handle <= MAX_INLINE_BINDING_HANDLE) return true;
    PyErr_SetString(PyExc_OverflowError, HANDLE_TOO_LARGE_MESSAGE);
    return false;
}

// True when the element count fits a collection header; else OverflowError is set.
inline bool check_entry_length(uint64_t len) {
    if (len <= MAX_COLLECTION_LENGTH) return true;
    PyErr_SetString(PyExc_OverflowError, COLLECTION_TOO_LARGE_MESSAGE);
    return false;
}

// How long the exit hook waits for an output that accepts no bytes before it gives up
// on what is not written, and how long a producer waits for the resume() that follows
// a drain() before it gives its values up.
inline constexpr auto kExitOutputWait = std::chrono::seconds(3);
inline constexpr auto kPausedWriteWait = std::chrono::seconds(3);
// Step of the waits above and of an interruptible join, between signal checks.
inline constexpr auto kJoinPollStep = std::chrono::milliseconds(2);
// Bounds of the side list (values recorded on the queue's own threads): entries, and
// bytes beyond the in-flight limit.
inline constexpr size_t kMaxSideValues = 65536;
inline constexpr int64_t kSideBytesAllowance = int64_t{1} << 20;

// How a lifecycle operation waits for the queue's threads: for good (destruction, with
// nothing left that can block them), until a signal handler raises (a Python call),
// or until a deadline (the exit hook).
enum class JoinWait { FOREVER, INTERRUPTIBLE, UNTIL };

// True once the exit hook has run: the interpreter is finalising (queue_hooks.cpp).
bool Queue_interpreter_exiting();
// Counts values recorded after the exit hook, reported when the process ends.
void Queue_note_dropped_at_exit(uint64_t n);

struct ContainerKind;
struct Queue;

// The queue consumed on the current thread: set on a queue's writer and return
// threads for their whole run.
inline thread_local Queue* active_consumer_queue = nullptr;

// This thread's identity, as the queue's threads publish theirs: the thread pointer,
// which addresses the thread's own control block and so differs between live threads
// (one instruction, where pthread_self() is a call into the C library).
inline uintptr_t current_thread_self() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<uintptr_t>(pthread_self());
#endif
}

// Marks the current thread as a consumer of `queue` for its lifetime: in the
// thread-local above, and by publishing the thread's identity in `self_slot` (one of
// the queue's slots, see Queue::consuming_on_thread).
class ActiveConsumerScope {
public:
    ActiveConsumerScope(Queue* queue, std::atomic<uintptr_t>& self_slot)
        : previous(active_consumer_queue), slot(self_slot), self(current_thread_self()) {
        active_consumer_queue = queue;
        slot.store(self, std::memory_order_relaxed);
    }
    ~ActiveConsumerScope() {
        // Cleared only if it still names this thread.
        uintptr_t expected = self;
        slot.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
        active_consumer_queue = previous;
    }
    ActiveConsumerScope(const ActiveConsumerScope&) = delete;
    ActiveConsumerScope& operator=(const ActiveConsumerScope&) = delete;

    Queue* previous;
    std::atomic<uintptr_t>& slot;
    uintptr_t self;
};

class WorkerGilRun;
class BackoffScope;

// Raises one of the queue's counters for the life of a scope: the drains and closes,
// and the producers waiting, under which the queue must not be replaced.
class CountScope {
public:
    explicit CountScope(int& counter) : counter_(counter) { ++counter_; }
    ~CountScope() { --counter_; }
    CountScope(const CountScope&) = delete;
    CountScope& operator=(const CountScope&) = delete;

private:
    int& counter_;
};

// How a Queue object is (re)built: the ring capacity before clamping, the in-flight
// limit, the threads' sleep limit, and the target and callbacks (borrowed; null: none).
struct QueueSettings {
    Py_ssize_t capacity = kMinQueueCapacity;
    int64_t inflight_limit = 0;
    int32_t worker_wait_timeout_ms = DEFAULT_WORKER_WAIT_TIMEOUT_MS;
    PyObject* target = nullptr;
    PyObject* push_fail_callback = nullptr;
    PyObject* on_target_error = nullptr;
};

// The native queue. A Python Queue object owns one; re-initialising the object replaces
// it with a new one. The queue owns the references to its target and callbacks, and
// its threads use nothing but the queue, which joins them before it is destroyed.
struct Queue {
    SpscRing<QEntry> entries;
    SpscRing<PyObject*> returned;  // null is the return thread's stop marker
    std::unique_ptr<QueueTarget> target;  // what the writer thread writes to, or null
    PyObject* push_fail_callback = nullptr;
    PyObject* on_target_error = nullptr;
    std::atomic<int32_t> state{ACTIVE};
    std::atomic<int64_t> total_added{0};  // stored only by producers, under the GIL
    std::atomic<int64_t> total_removed{0};
    // Bytes taken off by the writer thread's releases of its runs' values, apart from
    // total_removed so that a release that frees its value costs no read-modify-write:
    // stored by one thread only, the writer thread (in a forked child, the thread that
    // lets go of the run the parent's writer thread was in).
    std::atomic<int64_t> removed_by_writer{0};
    std::atomic<int64_t> inflight_limit_bytes;
    std::atomic<int64_t> return_notify_threshold_bytes;
    int32_t worker_wait_timeout_ms_value;
    size_t notify_threshold_entries;
    std::thread writer_thread;
    std::thread return_thread;
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    std::mutex return_wake_mutex;
    std::condition_variable return_wake_cv;
    std::atomic<bool> shutdown_flag{false};
    std::atomic<bool> worker_waiting{false};
    std::atomic<bool> return_thread_waiting{false};
    bool closed = false;
    bool thread_started = false;
    bool return_thread_started = false;
    bool saw_shutdown = false;
    bool has_target_error_message = false;
    std::string last_target_error_message;
    // Values left off the tape (Python attribute dropped_values): ones the target
    // could not write, each marked DROPPED in its place, and ones given up while the
    // queue was paused. Raised by the writer thread and by producers.
    std::atomic<uint64_t> dropped_values{0};
    bool told_dropped = false;  // the first drop has been reported
    // The message of the failure that stopped the queue (attribute last_target_error).
    bool has_last_failure = false;
    std::string last_failure;

    // Beyond the fields above: the return loop is running (so a hand-over can wait
    // for it), lifecycle operations currently joining threads, producers inside a
    // back-pressure step (which may release the GIL or run Python code), the mutex that keeps
    // two joins of one thread apart, and the writer thread's interpreter-lock run.
    std::atomic<bool> return_loop_running{false};
    std::atomic<bool> writer_running{false};
    // The thread whose drain() paused the queue (its own writes are given up at once),
    // the number of pauses so far, and the pause whose wait a producer already gave up
    // (later writes during it are given up without waiting). Interpreter lock held.
    uintptr_t paused_by = 0;
    uint64_t pause_serial = 0;
    uint64_t pause_given_up = 0;
    // What the writer thread's current flush holds: values written to the target in
    // the batch, and their serialised bytes (for a target that tells them), not yet
    // output.
    std::atomic<uint64_t> unflushed_values{0};
    std::atomic<uint64_t> unflushed_bytes{0};
    // Values recorded on the queue's own threads (a finaliser or a delete callback run
    // while the return thread releases objects, a serializer on the writer thread),
    // which cannot wait for room: kept here, in order, with a reference each, and
    // written by the writer thread after its current batch. Touched with the
    // interpreter lock held; side_count mirrors the size for the writer's idle check.
    std::vector<PyObject*> side_values;
    int64_t side_bytes = 0;
    std::atomic<size_t> side_count{0};
    int lifecycle_busy = 0;
    int producers_in_backoff = 0;
    uint64_t push_waits = 0;  // waits begun by producers (under the interpreter lock)
    // The target's writes_whole_values(), beside the fields every push reads.
    bool target_whole_values = false;
    std::mutex join_mutex;
    WorkerGilRun* worker_gil = nullptr;
    // The identities of the writer and return threads while their loops run (0 or a
    // stale identity otherwise). A thread in such a loop stored its own identity there
    // and no other thread overwrites it meanwhile (a queue runs one thread of each kind
    // at a time, and a thread clears a slot only while it names that thread), so a
    // thread whose identity is in neither slot is not one of the queue's threads. This
    // spares the recording path a thread-local lookup, which in a dynamically loaded
    // module is a call into the dynamic linker.
    std::atomic<uintptr_t> writer_thread_self{0};
    // Numbers the queues built in this process (each construction and
    // re-initialisation of a Queue object makes a new one), so that a writer can tell
    // that what it pushed into an earlier queue is unknown to this one.
    uint64_t generation;
    std::atomic<uintptr_t> return_thread_self{0};
    // The values written in the writer thread's current run of values (a target that
    // writes runs), released by the writer itself when the run ends; a run ends after
    // kRunValues values at the latest. Touched by the writer thread only.
    // While they are released, the ones before run_values_released are gone already
    // (for a child forked while a release's finaliser runs).
    static constexpr unsigned kRunValues = 64;
    unsigned run_value_count = 0;
    unsigned run_values_released = 0;
    PyObject* run_values[kRunValues];

    Queue(Py_ssize_t capacity, int64_t inflight_limit, int32_t worker_wait_timeout_ms);
    // Closes the queue, joins its threads and releases its references (lock held).
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // ---- state -------------------------------------------------------------------
    QueueState current_state() const {
        return static_cast<QueueState>(state.load(std::memory_order_relaxed));
    }
    void set_state(QueueState s) { state.store(s, std::memory_order_relaxed); }
    // Only resume() sets ACTIVE, never once closed, and close() sets STOPPED with
    // `closed`: an ACTIVE queue is open.
    bool accepting_pushes() const { return current_state() == ACTIVE; }
    bool reject_push() const { return !accepting_pushes(); }
    bool consuming_on_current_thread() const { return active_consumer_queue == this; }
    // The same answer for the thread whose identity is `me` (the calling thread's
    // current_thread_self()); the thread-local is read only when a slot matches, which
    // a stale identity (a reused one, or one left by a fork) can make happen.
    bool consuming_on_thread(uintptr_t me) const {
        if (writer_thread_self.load(std::memory_order_relaxed) != me &&
            return_thread_self.load(std::memory_order_relaxed) != me) [[likely]]
            return false;
        return consuming_on_current_thread();
    }

    // ---- in-flight accounting -----------------------------------------------------
    void reserve_inflight(int64_t size) {
        total_added.store(total_added.load(std::memory_order_relaxed) + size,
                          std::memory_order_relaxed);
    }
    void note_removed(int64_t size) { total_removed.fetch_add(size, std::memory_order_relaxed); }
    void note_removed_by_writer(int64_t size) {
        removed_by_writer.store(removed_by_writer.load(std::memory_order_relaxed) + size,
                                std::memory_order_relaxed);
    }
    int64_t removed() const {
        return total_removed.load(std::memory_order_relaxed) +
               removed_by_writer.load(std::memory_order_relaxed);
    }
    int64_t inflight() const { return total_added.load(std::memory_order_relaxed) - removed(); }
    int64_t inflight_limit() const { return inflight_limit_bytes.load(std::memory_order_relaxed); }
    void set_inflight_limit(int64_t v) {
        inflight_limit_bytes.store(v, std::memory_order_relaxed);
        return_notify_threshold_bytes.store(v >= 1 ? (v / 4 > 1 ? v / 4 : 1) : 1,
                                            std::memory_order_relaxed);
    }

    // ---- ring access ----------------------------------------------------------------
    bool try_push_entry(QEntry e) { return entries.try_push(e); }
    bool has_entry_slots(size_t n) const { return entries.capacity() - entries.size() >= n; }

    // Appends one entry. A full ring (reached only when a producer goes on after a
    // refusal) makes it wait like a back-pressure step instead of dropping the entry;
    // false when that wait gives up, with the entry not appended.
    bool push_entry_unchecked(QEntry e) {
        if (!try_push_entry(e) && !wait_and_push_entry(e)) return false;
        maybe_notify_worker();
        return true;
    }

    // ---- producer operations (GIL held) ---------------------------------------------
    // True: appended and the ring has room for the next operation. False: refused or
    // gave up waiting; the producer must push nothing further.
    bool push(QEntry entry, int64_t estimated_size) {
        return push_owned(entry, estimated_size, nullptr);
    }

    bool push_obj(PyObject* obj) {
        if (queue_is_immortal(obj)) return push_immortal(obj);
        int64_t size = approximate_size_bytes(obj);
        Py_INCREF(obj);
        return push_owned(object_entry(obj), size, obj);
    }

    // push_obj for a caller that found the queue accepting pushes, with nothing run
    // since, when the push cannot wait (push_cannot_wait): the same steps less the
    // waits this rules out. False, with nothing done, when it could wait.
    bool push_obj_at_once(PyObject* obj) {
        const int64_t size = queue_estimate_size(obj);
        if (!push_cannot_wait(size)) return false;
        if (size != 0) {
            Py_INCREF(obj);
            reserve_inflight(size);
        }
        if (!entries.push_into_room(object_entry(obj))) [[unlikely]] {
            drop_unqueued(size != 0 ? obj : nullptr, size);
            return false;
        }
        maybe_notify_worker();
        return true;
    }

    // True when a push of `size` estimated bytes (0 for an immortal object) cannot
    // wait, so can neither release the interpreter lock nor run Python code: the ring
    // has room for it and for the next operation, and its bytes leave the in-flight
    // total under the limit. What the writer and return threads do meanwhile only
    // frees slots and bytes, so it cannot make a true answer wrong; a refused push
    // does not wait either.
    bool push_cannot_wait(int64_t size) const {
        if (!has_entry_slots(PUSH_SLOT_RESERVE + 1)) return false;
        if (size == 0) return true;
        int64_t limit = inflight_limit();
        return limit <= 0 || inflight() + size < limit;
    }

    // No reference is taken; a string interned at run time still counts its bytes.
    bool push_immortal(PyObject* obj) {
        return push_owned(object_entry(obj), queue_estimate_size(obj), nullptr);
    }

    // A handle above MAX_INLINE_BINDING_HANDLE raises OverflowError; nothing is pushed.
    bool push_ref(BindingHandle handle) {
        if (!check_entry_handle(handle)) return false;
        if (reject_push()) return false;
        if (!push_entry_unchecked(ref_entry(handle))) return false;
        return ensure_slots(PUSH_SLOT_RESERVE);
    }

    bool push_intern(PyObject* obj, BindingHandle handle) {
        if (!check_entry_handle(handle)) return false;
        Py_INCREF(obj);
        if (reject_push()) {
            Py_DECREF(obj);
            return false;
        }
        int64_t size = queue_estimate_size(obj);
        if (size != 0) reserve_inflight(size);
        if (!push_entry_unchecked(cmd_entry(CMD_INTERN, 0))) {
            drop_unqueued(obj, size);
            return false;
        }
        // From here on the item is partly in the ring: if an append gives up, the
        // writer meets the gap and ends the queue, like any half-pushed item.
        if (!push_entry_unchecked(object_entry(obj))) {
            drop_unqueued(obj, size);
            return false;
        }
        if (!push_entry_unchecked(ref_entry(handle))) return false;
        if (size != 0 && over_inflight_limit() && !wait_for_inflight()) return false;
        return ensure_slots(INTERN_SLOT_RESERVE);
    }

    bool push_flush() { return push_command(CMD_FLUSH, 0); }
    bool push_shutdown() { return push_command(CMD_SHUTDOWN, 0); }
    bool push_heartbeat() { return push_command(CMD_HEARTBEAT, 0); }

    // A control, or a container's header: its kind's command (container_kinds.h) and
    // element count. A count above 2^32 - 1 raises OverflowError; nothing is pushed.
    bool push_command(uint32_t cmd, uint64_t len) {
        if (!check_entry_length(len)) return false;
        return push(cmd_entry(cmd, static_cast<uint32_t>(len)), 0);
    }

    // ---- waits (GIL held by the caller) ---------------------------------------------
    bool over_inflight_limit() const {
        int64_t limit = inflight_limit();
        return limit > 0 && inflight() >= limit;
    }
    bool wait_for_slots(size_t n);
    // wait_for_slots without a call when the ring already has the room.
    bool ensure_slots(size_t n) {
        if (!reject_push() && has_entry_slots(n)) [[likely]]
            return true;
        return wait_for_slots(n);
    }
    bool wait_for_inflight();
    bool wait_with_push_backoff();
    bool drain_returned_with_gil(int64_t needed_size);

    // ---- wake-ups (any thread, no lock taken) ---------------------------------------
    void maybe_notify_worker() {
        if (worker_waiting.load(std::memory_order_acquire) &&
            entries.size() >= notify_threshold_entries) {
            wake_cv.notify_one();
        }
    }
    // A producer that waits cannot count on the ring filling up to wake the writer
    // (a tiny in-flight limit stops it long before): it wakes a sleeping writer itself.
    void notify_worker_now() {
        if (worker_waiting.load(std::memory_order_acquire)) wake_cv.notify_one();
    }
    void maybe_notify_return_thread(bool force) {
        if (!return_thread_started || !return_thread_waiting.load(std::memory_order_acquire)) {
            return;
        }
        int64_t limit = inflight_limit();
        if (force || limit <= 0 ||
            inflight() >= return_notify_threshold_bytes.load(std::memory_order_relaxed)) {
            return_wake_cv.notify_one();
        }
    }

    // ---- writer thread (queue_worker.cpp) -------------------------------------------
    void worker_loop();
    bool run_batch();
    bool try_pop_entry(QEntry& out);
    QEntry pop_entry();
    bool has_work() const {
        return !entries.empty() || side_count.load(std::memory_order_acquire) != 0;
    }
    // On one of the queue's own threads (a target that writes whole values): keeps the
    // values for the writer thread; values beyond the side list's bound are dropped and
    // counted.
    void push_side(PyObject* const* values, Py_ssize_t n);
    bool write_side_values();
    void release_side_values(bool count_as_dropped);
    bool consume();
    PyObject* consume_owned_payload();
    BindingHandle consume_binding_handle();
    bool dispatch_entry(QEntry e);
    bool dispatch_command(QEntry e);
    bool dispatch_container(const ContainerKind& kind, uint64_t n);
    void dispatch_release(QEntry e);
    void release_items(uint64_t count);
    void discard_entry(QEntry e);
    void release_consumed_obj(PyObject* obj);
    void finish_consumed_obj(PyObject* obj);
    template <typename Write>
    bool write_owned(PyObject* obj, Write write);
    bool write_value_run(unsigned room, unsigned& items, uint64_t& written, QEntry& next,
                         bool& have_next);
    // Ends the target's run of values and releases the values written in it (the
    // interpreter lock held whenever values are kept: they are kept only under it).
    void end_value_run();
    // The same when the batch is left by an exception: the values go to the return
    // thread, since the lock may not be held and a Python error may be set.
    void abandon_value_run();
    void release_run_values();
    void prepare_target_resume();
    void reset_target_state();
    void capture_current_target_error();
    std::string take_pending_error_message();
    std::string take_target_error_message();
    bool has_target_error() const { return has_target_error_message; }
    void discard_pending_error() { PyErr_Clear(); }
    void notify_target_error(const std::string& message);
    // A value the target could not write, marked in its place: counted, and the first
    // one told (to on_target_error, else on standard error).
    void value_dropped(const char* type_name, const std::string& message);
    void note_dropped(uint64_t n) { dropped_values.fetch_add(n, std::memory_order_relaxed); }
    void handle_target_failure(const std::string& message);
    void discard_remaining_entries();
    void forget_target_error();
    void poison_returned_queue();

    // ---- return thread (queue_return.cpp) -------------------------------------------
    void return_loop();
    bool try_pop_returned(PyObject*& out);
    void drain_returned();
    void drain_returned_all_with_gil();
    void hand_over_returned(PyObject* obj);

    // ---- lifecycle (queue.cpp) --------------------------------------------------------
    bool resume();  // false with a Python error when a thread cannot be started
    // False when the wait ended early (a Python error is set after a signal); the
    // threads are then left to a later drain, close, the exit hook or the destruction.
    bool drain(JoinWait wait = JoinWait::FOREVER,
               std::chrono::steady_clock::time_point until = {});
    bool close(JoinWait wait = JoinWait::FOREVER,
               std::chrono::steady_clock::time_point until = {});
    bool threads_finished() const {
        return !writer_running.load(std::memory_order_acquire) &&
               !return_loop_running.load(std::memory_order_acquire);
    }
    // Gives up on threads that do not end (an output that accepts no bytes): tells on
    // standard error what was not written and detaches them. The caller keeps the
    // object alive for good, since the threads still use it.
    void abandon_threads();
    // A producer found the queue paused: waits (interpreter lock released) for the
    // resume that follows a drain, for at most kPausedWriteWait. True when pushes are
    // accepted again; false to give the values up (with a Python error set when a
    // signal handler raised).
    bool await_resume();
    // Paused by a drain, so that a writer on this thread waits or counts its values.
    bool paused_for_writes(uintptr_t me) const {
        return !closed && current_state() == PAUSED && !consuming_on_thread(me);
    }
    void note_given_up(uint64_t n) {
        note_dropped(n);
        if (Queue_interpreter_exiting()) Queue_note_dropped_at_exit(n);
    }
    void disable();
    // Binds obj as the target, of the kind it is (interpreter lock held; may throw
    // std::bad_alloc).
    void bind_target(PyObject* obj);
    void clear_target();
    void release_entries();
    bool join_threads(JoinWait wait = JoinWait::FOREVER,
                      std::chrono::steady_clock::time_point until = {});
    bool join_leftover_threads(JoinWait wait = JoinWait::FOREVER,
                               std::chrono::steady_clock::time_point until = {});
    void release_leftovers();
    void forget_threads_after_fork();
    void notify_all_threads();
    PyObject* persister() const { return target ? target->object() : Py_None; }
    // The target writes lists, tuples and dicts itself (QueueTarget::writes_whole_values).
    bool target_writes_whole_values() const { return target_whole_values; }
    PyObject* push_fail_handler() const {
        return push_fail_callback ? push_fail_callback : Py_None;
    }
    PyObject* target_error_handler() const {
        return on_target_error ? on_target_error : Py_None;
    }
    bool set_push_fail_handler(PyObject* callback);
    bool set_target_error_handler(PyObject* callback);

private:
    // The common body of push and push_obj: `owned` (may be null) is the reference the
    // entry carries, released here when the entry never reaches the ring.
    bool push_owned(QEntry entry, int64_t estimated_size, PyObject* owned) {
        if (reject_push()) {
            Py_XDECREF(owned);
            return false;
        }
        if (estimated_size != 0) reserve_inflight(estimated_size);
        if (!push_entry_unchecked(entry)) {
            drop_unqueued(owned, estimated_size);
            return false;
        }
        if (estimated_size != 0 && over_inflight_limit() && !wait_for_inflight()) return false;
        return ensure_slots(PUSH_SLOT_RESERVE);
    }

    // Undoes the accounting and the reference of an entry that was never appended.
    void drop_unqueued(PyObject* owned, int64_t estimated_size) {
        if (estimated_size != 0) note_removed(estimated_size);
        Py_XDECREF(owned);
    }

    bool wait_and_push_entry(QEntry e);
};

// A producer's back-pressure step on a queue (producers_in_backoff), also listed per
// thread: a child forked meanwhile counts only the steps of the thread that forked,
// the others' threads having stayed in the parent.
class BackoffScope {
public:
    explicit BackoffScope(Queue& queue) : queue_(queue), outer_(innermost_) {
        ++queue_.producers_in_backoff;
        innermost_ = this;
    }
    ~BackoffScope() {
        innermost_ = outer_;
        --queue_.producers_in_backoff;
    }
    BackoffScope(const BackoffScope&) = delete;
    BackoffScope& operator=(const BackoffScope&) = delete;

    // The steps on `queue` this thread is in.
    static int on_this_thread(const Queue& queue) {
        int n = 0;
        for (const BackoffScope* s = innermost_; s; s = s->outer_) n += &s->queue_ == &queue;
        return n;
    }

private:
    Queue& queue_;
    BackoffScope* const outer_;
    static inline thread_local BackoffScope* innermost_ = nullptr;
};

// The values of a run as the writer thread hands them to its target
// (QueueTarget::write_value_run): the value entries at the front of the ring, in
// order, up to an entry of another kind, an empty ring, or the room left in the run
// and in the batch. The value handed out last belongs to the target until it asks
// for the next one: by then it is written, and joins the run's values, released when
// the run ends. An entry of another kind met on the way is kept for the caller
// (stopped_at), which handles it next. Writer thread, interpreter lock held.
class ValueRun {
public:
    // At most `room` values; the target stops once it holds `byte_limit` bytes.
    ValueRun(Queue& queue, unsigned room, size_t byte_limit)
        : values_(queue.run_values),
          run_count_(&queue.run_value_count),
          popper_(queue.entries),
          start_(queue.run_value_count),
          next_(start_),
          end_(room < Queue::kRunValues - start_ ? start_ + room : Queue::kRunValues),
          byte_limit_(byte_limit) {}
    ValueRun(const ValueRun&) = delete;
    ValueRun& operator=(const ValueRun&) = delete;

    // The next value (the ring's entry owns a reference, now the run's), or null at
    // the run's end.
    PyObject* next() {
        // The values before this one are written: counted as the run's, for a child
        // forked while the target writes this one (Queue::forget_threads_after_fork).
        *run_count_ = next_;
        QEntry e;
        if (next_ == end_ || !popper_.try_pop(e)) return nullptr;
        if (!is_pointer_entry(e)) [[unlikely]] {
            stopped_at_ = e;
            end_ = next_;
            return nullptr;
        }
        PyObject* obj = as_object(e);
        values_[next_++] = obj;
        return obj;
    }
    size_t byte_limit() const { return byte_limit_; }
    // Values taken off the ring so far.
    unsigned taken() const { return next_ - start_; }
    // The entry of another kind that ended the run, if one did.
    bool stopped_at(QEntry& e) const {
        if (stopped_at_ == 0) return false;  // 0 is no tagged entry
        e = stopped_at_;
        return true;
    }
    // After the target's write_value_run, which gave `written`: the values taken join
    // the run's values, the last one only when written; else it is returned, for the
    // caller to release (null when there is none).
    PyObject* finish(bool written) {
        if (written || next_ == start_) [[likely]] {
            *run_count_ = next_;
            return nullptr;
        }
        *run_count_ = next_ - 1;
        return values_[next_ - 1];
    }

private:
    PyObject** values_;     // the queue's run_values
    unsigned* run_count_;   // and its run_value_count
    SpscRing<QEntry>::Popper popper_;
    const unsigned start_;  // run_value_count when the run began
    unsigned next_;         // where the next value goes
    unsigned end_;          // where the run is full
    const size_t byte_limit_;
    QEntry stopped_at_ = 0;
};

// The native queue of a Queue object across its life (queue.cpp); interpreter lock held.
// A queue built with `settings`, its target bound and its callbacks kept, threads not
// started; null with MemoryError when memory runs out.
std::unique_ptr<Queue> Queue_create(const QueueSettings& settings);
// Re-initialisation: closes the queue in `slot` (interruptibly), puts one built with
// `settings` in its place, destroys the old one and starts the new one's threads. False
// with a Python error when the queue is in use (on its own thread, by a waiting
// producer, or by a drain or close) or cannot be closed, built or started.
bool Queue_replace(NativePtr<Queue>& slot, const QueueSettings& settings);
// Deallocation: closes the queue and joins its threads, so that it can be destroyed.
// False when it must outlive its Python object for good: its last reference went away
// on its own thread, or its threads do not end (an output that accepts no bytes) and
// were given up.
bool Queue_end(Queue* q);

}  // namespace tarnwick_stream
