// A Persister as a queue's target: values, intern definitions, references, collection
// headers and heartbeats go straight to the native Persister; flushes, shutdown and the
// lifecycle calls go through its Python methods, as for any Python target.
#include <cstring>
#include <optional>
#include <string>

#include "gilguard.h"
#include "py_persister.h"
#include "python_error.h"
#include "queue.h"
#include "queue_target.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

// Runs one Persister write that may throw (after setting a Python error, or with a
// native error the conversion turns into one): false with the Python error set.
template <typename Write>
bool persister_call(Write write) {
    try {
        return write();
    } catch (...) {
        convert_current_exception("Persister operation failed");
        return false;
    }
}

// After a native write reported false: make sure an error is set.
void ensure_persister_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Persister operation failed");
}

// References, collection headers and heartbeats: the Persister takes the interpreter
// lock itself where it needs it.
constexpr unsigned kUnlocked = QueueTarget::bit(TargetMethod::WRITE_HANDLE_REF) |
                               QueueTarget::bit(TargetMethod::START_COLLECTION) |
                               QueueTarget::bit(TargetMethod::WRITE_HEARTBEAT);

class PersisterTarget final : public QueueTarget {
public:
    PersisterTarget(Queue& queue, PyObject* obj)
        : QueueTarget(queue, obj, true, kUnlocked, true), p_(persister_of(obj)) {}

    bool write_object(PyObject* obj) override {
        tarnwick::GILGuard gil;
        bool ok = persister_call([&] { return Persister_write_object(p_, obj); });
        pending_bytes_ = p_->pending_bytes();
        if (ok) return true;
        ensure_persister_error();
        return drop_failed_value(obj);
    }
    bool write_value_run(ValueRun& run) override {
        const size_t limit = run.byte_limit();
        while (PyObject* obj = run.next()) {
            size_t pending;
            if (!run_use_ && !begin_run()) {
                if (!write_object(obj)) return false;
                pending = pending_bytes_;
            } else if (!persister_call([&] { return p_->write_object_in_run(obj, pending); }))
                [[unlikely]] {
                // The marker and the report of the failed value claim the Persister
                // themselves.
                end_object_run();
                ensure_persister_error();
                const bool dropped = drop_failed_value(obj);
                pending_bytes_ = p_->pending_bytes();
                if (!dropped) return false;
                pending = pending_bytes_;
            }
            if (pending >= limit) break;
        }
        pending_bytes_ = p_->pending_bytes();
        return true;
    }
    void end_object_run() override {
        if (!run_use_) return;
        p_->end_run();
        run_use_.reset();
    }
    bool write_handle_ref(BindingHandle handle) override {
        return Persister_write_binding_lookup(p_, handle);
    }
    bool intern(PyObject* obj, BindingHandle handle) override {
        tarnwick::GILGuard gil;
        if (persister_call([&] { return Persister_intern_handle(p_, obj, handle); })) return true;
        ensure_persister_error();
        return drop_failed_value(obj);
    }
    bool start_collection(PyObject* type, uint64_t length) override {
        return Persister_start_collection(p_, type, length);
    }
    bool write_heartbeat() override { return Persister_write_heartbeat(p_); }
    bool flush() override { return call(TargetMethod::FLUSH); }
    bool flush_background() override { return call(TargetMethod::FLUSH_BACKGROUND); }
    bool shutdown() override { return call(TargetMethod::SHUTDOWN); }
    bool prepare_resume() override { return call(TargetMethod::PREPARE_RESUME); }
    bool reset_state() override { return call(TargetMethod::RESET_STATE); }
    // The claim of a run the parent's writer thread was in goes too (its values are
    // the queue's to let go): the child's next run claims the Persister afresh.
    void release_after_fork() override {
        run_use_.reset();
        p_->release_after_fork();
    }

private:
    bool call(TargetMethod method) {
        return call_target_method(queue_, object(), method, nullptr, 0);
    }
    bool drop_failed_value(PyObject* obj);
    // Claims the Persister and its output for a run, when they can write now (else
    // the run's values go one by one, each failing as it would alone).
    bool begin_run() {
        run_use_.emplace(p_);
        if (run_use_->ok()) {
            if (p_->ready_to_write()) return true;
            PyErr_Clear();
        }
        run_use_.reset();
        return false;
    }

    Persister* p_;  // the object's native Persister, which lives as long as the object
    // The claim of a run of values (write_value_run), held from its first value
    // to end_object_run().
    std::optional<PersisterUse> run_use_;
};

// A value the Persister could not write (its error is set; the lock is held). While
// the output can take records, only that value is lost: a DROPPED marker saying what
// it was takes its place, the queue counts it, and goes on. A failure of the output
// itself, or of the marker, is the target's failure (false, captured).
bool PersisterTarget::drop_failed_value(PyObject* obj) {
    if (!p_->output_open()) {
        queue_.capture_current_target_error();
        return false;
    }
    const char* type_name = Py_TYPE(obj)->tp_name;
    std::string message = queue_.take_pending_error_message();
    PyObjectPtr name(
        PyUnicode_DecodeUTF8(type_name, static_cast<Py_ssize_t>(std::strlen(type_name)), "replace"));
    PyObjectPtr text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace"));
    PyObjectPtr payload(name && text ? PyTuple_Pack(2, name.get(), text.get()) : nullptr);
    if (!payload || !persister_call([&] { return Persister_write_dropped(p_, payload.get()); })) {
        ensure_persister_error();
        queue_.capture_current_target_error();
        return false;
    }
    queue_.value_dropped(type_name, message);
    return true;
}

}  // namespace

bool is_persister_target(PyObject* obj) { return PyObject_TypeCheck(obj, &Persister_Type); }

std::unique_ptr<QueueTarget> make_persister_target(Queue& queue, PyObject* obj) {
    return std::make_unique<PersisterTarget>(queue, obj);
}

}  // namespace tarnwick_stream
