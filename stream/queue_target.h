// What a queue's writer thread writes to, behind one interface. Each kind of target is
// one file: the native Persister, written to without going through Python
// (persister_target.cpp), and any other Python object that has the target methods
// (python_target.cpp). The queue chooses the kind once, when it binds the target; from
// then on it, its writer thread and the recording side ask the target, never its kind.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "queueentry.h"

namespace tarnwick_stream {

struct Queue;
class ValueRun;

// The target's operations, named after the method through which a Python target offers
// each.
enum class TargetMethod : int {
    WRITE_OBJECT,
    WRITE_HANDLE_REF,
    INTERN,
    START_COLLECTION,
    WRITE_HEARTBEAT,
    FLUSH,
    SHUTDOWN,
    FLUSH_BACKGROUND,
    PREPARE_RESUME,
    RESET_STATE,
    COUNT,
};

class QueueTarget {
public:
    // Releases the target object (interpreter lock held).
    virtual ~QueueTarget() { Py_DECREF(obj_); }
    QueueTarget(const QueueTarget&) = delete;
    QueueTarget& operator=(const QueueTarget&) = delete;

    // The target object (borrowed: the target holds a reference for its whole life).
    PyObject* object() const { return obj_; }

    // Fixed for the target's life, so that the queue asks them without a call.
    // The target writes lists, tuples and dicts itself: a recorded value travels as one
    // pointer entry (else the recording side flattens it into headers and elements),
    // and a value recorded on the queue's own threads can wait in the side list as it is.
    bool writes_whole_values() const { return whole_values_; }
    // The operation needs no interpreter lock from its caller (it takes the lock itself
    // where it has to), so the writer thread does not take it for the operation.
    bool runs_unlocked(TargetMethod method) const { return (unlocked_ & bit(method)) != 0; }
    // The target writes runs of values (write_value_run below) without calling
    // Python for each: the writer thread keeps the interpreter lock across a run and
    // releases the values written in it itself when the run ends, instead of handing
    // each to the return thread, which would take the lock again to release it.
    bool writes_object_runs() const { return object_runs_; }

    // Serialised bytes the target holds for its next flush, as of its last write (0 for
    // a target that does not tell); the writer thread reads and resets it per batch.
    size_t pending_bytes() const { return pending_bytes_; }
    void forget_pending_bytes() { pending_bytes_ = 0; }

    // Writer thread. True when done. False when the target failed: the queue has
    // captured the failure (Queue::capture_current_target_error), unless the failure
    // ends the current batch only.
    virtual bool write_object(PyObject* obj) = 0;
    // Writes values of a run (writes_object_runs()) back to back, taking each from
    // run.next() until that gives null, with the interpreter lock held throughout: the
    // target may keep what it claims for a write (its output, its readiness) from one
    // value of the run to the next, until end_object_run(). The writer ends the run
    // before anything else uses the target, before it lets the interpreter lock go and
    // before code other than the target's own writes may run (releasing the run's
    // values). Once pending_bytes() reaches run.byte_limit() the target stops taking
    // values. Each value is written as write_object writes it, a value that fails left
    // off as write_object leaves it: false when the value taken last was not written
    // (the target stops there), true when every value taken was written.
    virtual bool write_value_run(ValueRun& run);
    virtual void end_object_run() {}
    virtual bool write_handle_ref(BindingHandle handle) = 0;
    virtual bool intern(PyObject* obj, BindingHandle handle) = 0;
    // `type` is the list, tuple or dict type.
    virtual bool start_collection(PyObject* type, uint64_t length) = 0;
    virtual bool write_heartbeat() = 0;
    virtual bool flush() = 0;
    virtual bool flush_background() = 0;
    virtual bool shutdown() = 0;
    // On a Python thread, with the queue's threads not running: before they start, and
    // at close. False as above.
    virtual bool prepare_resume() = 0;
    virtual bool reset_state() = 0;
    // In a forked child, whose copy of the queue's threads stayed behind in the parent:
    // lets go of what they held at the fork (interpreter lock held).
    virtual void release_after_fork() {}

    static constexpr unsigned bit(TargetMethod method) {
        return 1u << static_cast<unsigned>(method);
    }

protected:
    // Takes a new reference to obj (interpreter lock held). `unlocked` is the set of
    // bit(method) for the operations that run without the caller's interpreter lock.
    QueueTarget(Queue& queue, PyObject* obj, bool whole_values, unsigned unlocked,
                bool object_runs = false)
        : queue_(queue),
          obj_(Py_NewRef(obj)),
          whole_values_(whole_values),
          object_runs_(object_runs),
          unlocked_(unlocked) {}

    Queue& queue_;  // the queue that owns this target and records its failures
    size_t pending_bytes_ = 0;

private:
    PyObject* obj_;
    bool whole_values_;
    bool object_runs_;
    unsigned unlocked_;
};

// The kinds of target (interpreter lock held; std::bad_alloc when memory runs out).
bool is_persister_target(PyObject* obj);
std::unique_ptr<QueueTarget> make_persister_target(Queue& queue, PyObject* obj);
std::unique_ptr<QueueTarget> make_python_target(Queue& queue, PyObject* obj);

// The target calls by method (python_target.cpp), which a target of any kind may use
// for the operations it leaves to Python. Each takes the interpreter lock, looks the
// method up on obj and calls it with args: true when it returned; a missing method is
// skipped (true) when it is optional and an AttributeError when it is required; a
// failure is captured by the queue. The second form passes a number, as a Python int,
// after `first` (when not null).
bool call_target_method(Queue& queue, PyObject* obj, TargetMethod method, PyObject* const* args,
                        size_t nargs);
bool call_target_with_number(Queue& queue, PyObject* obj, TargetMethod method, PyObject* first,
                             uint64_t number);
// Interns the method names once, at module initialisation; -1 with a Python error.
int prepare_target_method_names();

}  // namespace tarnwick_stream
