// ObjectWriter: the recording front end. Python threads call it with values; it turns
// each into queue items on the calling thread and pushes them into its Queue. The
// Python type is in py_object_writer.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tsl/robin_map.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "stream.h"

namespace tarnwick_stream {
struct Queue;

// Containers nested deeper than this, and containers met again inside themselves,
// travel as one object entry instead of being flattened further.
constexpr int MAX_FLATTEN_DEPTH = 32;

// An operation asked for by the thread that already holds the write lock (from a
// finaliser or a push_fail_callback that runs inside a push): it is queued and run when
// the outer operation is done, so it neither deadlocks nor splits an item.
struct DeferredOp {
    enum Kind : uint8_t { ROOT, FLUSH, HEARTBEAT, INTERN };
    Kind kind;
    PyObject* obj;  // owned reference, or null for FLUSH
};

// write_owner while the lock passes from its releaser to the waiter whose turn it is
// (no thread has this identity).
inline constexpr uintptr_t WRITE_LOCK_HANDED_OVER = 1;

// The native writer behind a Python ObjectWriter object, which owns it for its whole
// life (__init__ reconfigures it: a write of another thread may be using it). Every
// member function runs on a Python thread holding the interpreter lock; those that
// return bool give false with a Python error set when they fail, true otherwise (a
// disabled writer succeeds without pushing).
struct ObjectWriter {
    // The fields the recording path reads on every call come first.
    PyObject* queue = nullptr;  // owned reference to a Queue object, or null when detached
    // The write lock. A running thread takes it whenever it is free; threads that
    // found it taken wait in arrival order, and the first of them gets it handed over
    // at a release once it has waited kWriteLockHandOverNs, or near the in-flight
    // limit (object_writer.cpp), so no waiter is starved while handing it over at
    // every release does not turn each write into a thread switch. Every caller holds the interpreter lock when it
    // takes or gives up the write lock, so its fields need no atomics: write_owner
    // identifies the holding thread (0 when free, WRITE_LOCK_HANDED_OVER between a
    // release and the next holder's return), write_next_ticket is the ticket the next
    // waiting thread draws, write_serving the last ticket served (the first waiter's is
    // the one after it) and write_head_since_ns when the first waiter became first.
    // A waiting thread releases the interpreter lock and sleeps on write_cv under
    // write_mutex; write_serving and write_head_since_ns move only with both locks held.
    uintptr_t write_owner = 0;
    uint64_t messages_written = 0;  // roots written plus interns pushed
    bool verbose = false;           // trace to standard error
    bool quit_on_error = false;     // kept; no behaviour depends on it
    // Counts attachments; interned_handles belongs to the attachment numbered
    // interned_for and to the queue numbered interned_generation, and is emptied when
    // a write finds another queue attached or the queue re-initialised.
    uint64_t attach_count = 0;
    uint64_t interned_for = 0;
    uint64_t interned_generation = 0;
    uint64_t write_serving = 0;
    uint64_t write_next_ticket = 1;
    int64_t write_head_since_ns = 0;
    // The fork generation in which the write lock was last taken (object_writer.cpp).
    uint64_t write_generation = 0;
    std::mutex write_mutex;
    std::condition_variable write_cv;
    // Intern keys (addresses) for which a definition was pushed, each with a strong
    // reference to its object: while the key is remembered, no other object can
    // appear at that address and be taken for it.
    tsl::robin_map<uint64_t, PyObject*> interned_handles;
    // Operations deferred by re-entrant calls; touched only by the lock holder.
    std::vector<DeferredOp> deferred;
    // The queue's push wait during which a re-entrant call was last deferred.
    uint64_t deferred_in_wait = 0;

    ObjectWriter() = default;
    // Releases what the writer still holds (interpreter lock held).
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // __init__: the flags, the count back to 0, and the queue attached.
    void configure(PyObject* queue_obj, bool verbose_flag, bool quit_on_error_flag);
    // Replaces the attached queue (null detaches); takes a new reference.
    void attach(PyObject* queue_obj);
    // Empties the interned set, releasing the objects it keeps (finalisers may run).
    void forget_interned();
    // Garbage-collector support: visits, and releases, the queue and the interned set.
    int traverse(visitproc visit, void* arg) const;
    void clear();
    // True when writes are refused: no queue, queue not accepting, or a queue thread.
    bool disabled() const;

    // The call writer(*values): a new reference to None, or null with an exception set.
    // `queue_hint` is the caller's note of the attached queue's native queue, which the
    // recording path uses once it has checked it, and refreshes when it is stale (last,
    // so that the vectorcall arguments pass through where they are).
    PyObject* call(PyObject* const* args, size_t nargsf, PyObject* kwnames, Queue*& queue_hint);
    bool flush();
    bool heartbeat(PyObject* payload);
    bool intern(PyObject* obj);
    void disable();
    // Pushes CMD_SHUTDOWN at destruction; never raises.
    void push_shutdown();
};

}  // namespace tarnwick_stream
