// The writer thread: takes items out of the entry ring in order and writes each to the
// target (queue_target.h); shuts the queue down in order when the target fails.
#include "queue.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "container_kinds.h"
#include "persister.h"
#include "python_error.h"
#include "queue_internal.h"
#include "queue_target.h"

namespace tarnwick_stream {

namespace {

// The target operation that an item beginning with entry e starts with.
TargetMethod first_method(QEntry e) {
    if (is_pointer_entry(e)) return TargetMethod::WRITE_OBJECT;
    if (is_ref_entry(e)) return TargetMethod::WRITE_HANDLE_REF;
    switch (cmd_of(e)) {
        case CMD_INTERN: return TargetMethod::INTERN;
        case CMD_FLUSH: return TargetMethod::FLUSH;
        case CMD_SHUTDOWN: return TargetMethod::SHUTDOWN;
        case CMD_LIST:
        case CMD_TUPLE:
        case CMD_DICT: return TargetMethod::START_COLLECTION;
        case CMD_HEARTBEAT: return TargetMethod::WRITE_HEARTBEAT;
        default: return TargetMethod::WRITE_OBJECT;  // malformed: handled under the lock
    }
}

[[noreturn]] void throw_runtime_error(const char* message) {
    {
        tarnwick::GILGuard gil;
        PyErr_SetString(PyExc_RuntimeError, message);
    }
    throw PythonError{};
}

}  // namespace

// ---- target ----------------------------------------------------------------------

// The first drop of the queue is told: to on_target_error when set, else on standard
// error; later ones only raise the count.
void Queue::value_dropped(const char* type_name, const std::string& message) {
    note_dropped(1);
    if (told_dropped) return;
    told_dropped = true;
    std::string text = std::string("could not write a value of type ") + type_name + " (" +
                       message + "); it is marked DROPPED on the tape, and later drops are "
                       "counted in Queue.dropped_values";
    if (on_target_error) {
        notify_target_error(text);
    } else {
        std::fprintf(stderr, "vostrel: %s\n", text.c_str());
    }
}

void Queue::prepare_target_resume() {
    tarnwick::GILGuard gil;
    if (target && !target->prepare_resume()) forget_target_error();
}

void Queue::reset_target_state() {
    tarnwick::GILGuard gil;
    if (target && !target->reset_state()) forget_target_error();
}

// The optional lifecycle methods report nothing: their failure is cleared.
void Queue::forget_target_error() {
    PyErr_Clear();
    has_target_error_message = false;
    last_target_error_message.clear();
}

// ---- error capture -------------------------------------------------------------

std::string Queue::take_pending_error_message() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return "target error";
    std::string name;
    std::string text;
    bool has_name = false;
    bool has_text = false;
    PyObjectPtr type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)),
                                                 "__name__"));
    if (type_name && PyUnicode_Check(type_name.get())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(type_name.get(), &size);
        if (utf8) {
            name.assign(utf8, static_cast<size_t>(size));
            has_name = true;
        }
    }
    PyErr_Clear();
    PyObjectPtr str(PyObject_Str(exc));
    if (str) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size);
        if (utf8 && size > 0) {
            text.assign(utf8, static_cast<size_t>(size));
            has_text = true;
        }
    }
    PyErr_Clear();
    Py_DECREF(exc);
    if (has_name && has_text) return name + ": " + text;
    if (has_name) return name;
    if (has_text) return text;
    return "target error";
}

void Queue::capture_current_target_error() {
    has_target_error_message = true;
    last_target_error_message = take_pending_error_message();
}

std::string Queue::take_target_error_message() {
    has_target_error_message = false;
    std::string message = std::move(last_target_error_message);
    last_target_error_message.clear();
    if (message.empty()) return "target error";
    return message;
}

void Queue::notify_target_error(const std::string& message) {
    if (!on_target_error) return;
    PyObjectPtr callback = PyObjectPtr::from_borrowed(on_target_error);
    PyObjectPtr text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace"));
    if (text) {
        PyObjectPtr result(PyObject_CallOneArg(callback.get(), text.get()));
    }
    PyErr_Clear();
}

// ---- entries -------------------------------------------------------------------

bool Queue::try_pop_entry(QEntry& out) { return entries.try_pop(out); }

QEntry Queue::pop_entry() {
    QEntry e;
    if (try_pop_entry(e)) return e;
    // The rest of an item is on its way (a producer appends an item's entries back to
    // back): spin with the interpreter lock released so that the producer can run.
    auto released = tarnwick::GILReleaseGuard::if_held();
    for (unsigned spins = 0;; ++spins) {
        if (try_pop_entry(e)) return e;
        if (shutdown_flag.load(std::memory_order_acquire)) {
            if (try_pop_entry(e)) return e;
            break;
        }
        if (spins < kPayloadSpinYields) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kPayloadSpinSleep);
        }
    }
    released.reset();
    throw_runtime_error("queue shutdown while awaiting payload");
}

bool Queue::consume() {
    if (worker_gil) worker_gil->yield_if_due();
    return dispatch_entry(pop_entry());
}

PyObject* Queue::consume_owned_payload() {
    QEntry e = pop_entry();
    if (!is_pointer_entry(e)) throw_runtime_error("expected owned object payload");
    return as_payload_obj(e);
}

BindingHandle Queue::consume_binding_handle() {
    QEntry e = pop_entry();
    if (!is_ref_entry(e)) {
        if (is_pointer_entry(e)) release_consumed_obj(as_object(e));
        throw_runtime_error("expected binding handle payload");
    }
    return as_binding_handle(e);
}

void Queue::release_consumed_obj(PyObject* obj) {
    if (queue_is_immortal(obj)) {
        note_removed(queue_estimate_size(obj));
        return;
    }
    tarnwick::GILGuard gil;
    note_removed(queue_estimate_size(obj));
    Py_DECREF(obj);
}

void Queue::finish_consumed_obj(PyObject* obj) {
    if (queue_is_immortal(obj)) {
        note_removed(queue_estimate_size(obj));
        return;
    }
    hand_over_returned(obj);
}

// Runs write(), the target call for an object its entry owns, then gives the object
// up: to the return thread when written, released here when not or when write() threw.
template <typename Write>
bool Queue::write_owned(PyObject* obj, Write write) {
    bool ok;
    try {
        ok = write();
    } catch (...) {
        release_consumed_obj(obj);
        throw;
    }
    if (ok) {
        finish_consumed_obj(obj);
    } else {
        release_consumed_obj(obj);
    }
    return ok;
}

// A target that writes runs without a way of its own writes each value as write_object
// does.
bool QueueTarget::write_value_run(ValueRun& run) {
    while (PyObject* obj = run.next()) {
        if (!write_object(obj)) return false;
        if (pending_bytes() >= run.byte_limit()) break;
    }
    return true;
}

// Runs the target through values of a run (the interpreter lock held by the batch's
// lock run), at most `room` of them: those written join the run's values, a value not
// written is released at once, after the run ends. Adds the values taken to `items`
// and the ones written to `written`; an entry of another kind that ended the run goes
// to `next` (have_next set), for the caller to handle next. False when a value was
// not written.
bool Queue::write_value_run(unsigned room, unsigned& items, uint64_t& written, QEntry& next,
                            bool& have_next) {
    PyObject* failed;
    {
        ValueRun run(*this, room, kMaxBatchBytes);
        bool ok;
        try {
            ok = target->write_value_run(run);
        } catch (...) {
            if (PyObject* obj = run.finish(false)) release_consumed_obj(obj);
            throw;
        }
        items += run.taken();
        failed = run.finish(ok);
        written += run.taken() - (failed ? 1 : 0);
        have_next = run.stopped_at(next);
    }
    if (failed) [[unlikely]] {
        end_value_run();
        release_consumed_obj(failed);
        return false;
    }
    if (run_value_count == kRunValues) end_value_run();
    return true;
}

// The target's claims go first: a finaliser run by a release may use the target.
void Queue::end_value_run() {
    target->end_object_run();
    if (run_value_count == 0) return;
    release_run_values();
}

// Releases the run's values not released yet with the interpreter lock held,
// estimating each one's bytes in the same pass as its release. The bytes are taken off
// the in-flight total once, and before any release that frees its object, since a
// finaliser may read the total: values not yet released then still count, as they are
// still held. Such a release is the only point where other threads run (and may fork),
// so the values released by then are published first: a forked child lets go of the
// rest, and only of them.
void Queue::release_run_values() {
    const unsigned n = run_value_count;
    int64_t pending = 0;
    for (unsigned i = run_values_released; i < n; ++i) {
        PyObject* obj = run_values[i];
        if (queue_is_immortal(obj)) {
            pending += immortal_estimate_size(obj);
            continue;
        }
        pending += approximate_size_bytes(obj);
        if (Py_REFCNT(obj) == 1) {
            note_removed_by_writer(pending);
            pending = 0;
            run_values_released = i + 1;
        }
        Py_DECREF(obj);
    }
    if (pending != 0) note_removed_by_writer(pending);
    run_value_count = 0;
    run_values_released = 0;
}

void Queue::abandon_value_run() {
    target->end_object_run();
    const unsigned n = run_value_count;
    run_value_count = 0;
    for (unsigned i = 0; i < n; ++i) finish_consumed_obj(run_values[i]);
}

// Writes one whole item.
bool Queue::dispatch_entry(QEntry e) {
    if (is_pointer_entry(e)) {
        PyObject* obj = as_object(e);
        return write_owned(obj, [&] { return target->write_object(obj); });
    }
    if (is_ref_entry(e)) return target->write_handle_ref(as_binding_handle(e));
    return dispatch_command(e);
}

bool Queue::dispatch_command(QEntry e) {
    switch (cmd_of(e)) {
        case CMD_INTERN: {
            PyObject* obj = consume_owned_payload();
            return write_owned(obj, [&] {
                BindingHandle handle = consume_binding_handle();
                return target->intern(obj, handle);
            });
        }
        case CMD_FLUSH:
            return target->flush();
        case CMD_SHUTDOWN:
            saw_shutdown = true;
            return target->shutdown();
        case CMD_HEARTBEAT:
            return target->write_heartbeat();
        default:
            if (const ContainerKind* kind = container_kind_of_command(cmd_of(e)))
                return dispatch_container(*kind, static_cast<uint32_t>(len_of(e)));
            throw_runtime_error("unexpected command entry");
    }
}

// A container's header, then its elements; on a failure the entries of the elements
// not written yet are released.
bool Queue::dispatch_container(const ContainerKind& kind, uint64_t n) {
    const uint64_t entries = n * kind.entries_per_item;
    if (!target->start_collection(reinterpret_cast<PyObject*>(kind.type), n)) {
        release_items(entries);
        return false;
    }
    for (uint64_t i = 0; i < entries; ++i) {
        if (!consume()) {
            release_items(entries - i - 1);
            return false;
        }
    }
    return true;
}

void Queue::release_items(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) dispatch_release(pop_entry());
}

void Queue::dispatch_release(QEntry e) {
    if (is_pointer_entry(e)) {
        release_consumed_obj(as_object(e));
        return;
    }
    if (is_ref_entry(e)) return;
    switch (cmd_of(e)) {
        case CMD_INTERN: {
            release_consumed_obj(consume_owned_payload());
            consume_binding_handle();
            return;
        }
        case CMD_FLUSH:
        case CMD_SHUTDOWN:
        case CMD_HEARTBEAT:
            return;
        default:
            if (const ContainerKind* kind = container_kind_of_command(cmd_of(e))) {
                release_items(uint64_t{static_cast<uint32_t>(len_of(e))} * kind->entries_per_item);
                return;
            }
            throw_runtime_error("unexpected command entry");
    }
}

// Entry by entry, without waiting for the rest of a half-pushed item: only pointer
// entries own anything.
void Queue::discard_entry(QEntry e) {
    if (is_pointer_entry(e)) release_consumed_obj(as_object(e));
}

// ---- side list -------------------------------------------------------------------

// Writes the values kept so far, in order, with the interpreter lock held; those kept
// while they are written wait for the next batch. False on a failure of the target
// (captured), with the values not yet written released.
bool Queue::write_side_values() {
    std::vector<PyObject*> batch;
    batch.swap(side_values);
    side_count.store(0, std::memory_order_release);
    side_bytes = 0;
    size_t i = 0;
    try {
        for (; i < batch.size(); ++i) {
            PyObject* obj = batch[i];
            if (!write_owned(obj, [&] { return target->write_object(obj); })) {
                ++i;
                break;
            }
        }
    } catch (...) {
        for (++i; i < batch.size(); ++i) release_consumed_obj(batch[i]);
        throw;
    }
    const bool ok = i == batch.size() && !has_target_error();
    for (; i < batch.size(); ++i) release_consumed_obj(batch[i]);
    return ok;
}

// ---- failure -------------------------------------------------------------------

void Queue::handle_target_failure(const std::string& message) {
    set_state(DRAINING);
    shutdown_flag.store(true, std::memory_order_release);
    has_last_failure = true;
    last_failure = message;
    // Never silent: without a callback to tell, one line on standard error.
    if (on_target_error) {
        notify_target_error(message);
    } else {
        std::fprintf(stderr, "vostrel: target failed, recording stopped: %s\n", message.c_str());
    }
    if (target && !target->shutdown()) discard_pending_error();
    poison_returned_queue();
    discard_remaining_entries();
    set_state(STOPPED);
}

// Producers are refused from the start of failure handling and append only while
// holding the interpreter lock, which this thread holds: whatever is in the ring now is
// all there will be. It is released entry by entry, so a half-pushed item costs no wait.
void Queue::discard_remaining_entries() {
    QEntry e;
    while (try_pop_entry(e)) discard_entry(e);
}

// ---- loop ----------------------------------------------------------------------

bool Queue::run_batch() {
    WorkerGilRun gil(this);
    uint64_t written = 0;  // items written in this batch
    try {
        // Values written back to back make a run (ended by any other item, by the lock
        // run's end and by the batch's end).
        ValueRunScope run(*this);
        const bool object_runs = target->writes_object_runs();
        QEntry e;
        bool have_entry = false;  // e was taken off the ring by a run, to be handled next
        unsigned items = 0;
        while (items < kMaxBatchItems || have_entry) {
            bool ok;
            if (!have_entry && object_runs &&
                entries.front_matches([](QEntry x) { return is_pointer_entry(x); })) [[likely]] {
                gil.enter();
                ok = write_value_run(kMaxBatchItems - items, items, written, e, have_entry);
            } else {
                if (!have_entry && !try_pop_entry(e)) break;
                have_entry = false;
                ++items;
                end_value_run();
                if (!target->runs_unlocked(first_method(e))) gil.enter();
                ok = dispatch_entry(e);
                if (ok) {
                    ++written;
                    if (saw_shutdown) {
                        tarnwick::GILGuard held;
                        set_state(STOPPED);
                        maybe_notify_return_thread(true);
                        return false;
                    }
                }
            }
            if (ok) {
                // Enough serialised bytes wait for the output: flush them now (after
                // the entry a run left, which is off the ring already).
                if (!have_entry && target->pending_bytes() >= kMaxBatchBytes) break;
                gil.yield_if_due();
                continue;
            }
            if (has_target_error()) {
                tarnwick::GILGuard held;
                handle_target_failure(take_target_error_message());
                maybe_notify_return_thread(true);
                return false;
            }
            break;  // a failure that captured nothing: the batch ends here
        }
        end_value_run();
        // Then what the queue's own threads recorded meanwhile.
        if (side_count.load(std::memory_order_acquire) != 0) {
            gil.enter();
            if (!write_side_values() && has_target_error()) {
                tarnwick::GILGuard held;
                handle_target_failure(take_target_error_message());
                maybe_notify_return_thread(true);
                return false;
            }
        }
    } catch (...) {
        tarnwick::GILGuard held;
        convert_current_exception("Persister operation failed");
        handle_target_failure(take_pending_error_message());
        maybe_notify_return_thread(true);
        return false;
    }
    // The flush is a Python call: make it while the run still holds the interpreter
    // lock rather than wait for the lock again (a Persister releases it for the write).
    // What it holds is published for the exit hook, which may have to give up on it.
    unflushed_values.store(written, std::memory_order_relaxed);
    unflushed_bytes.store(target->pending_bytes(), std::memory_order_relaxed);
    target->forget_pending_bytes();
    const bool flushed = target->flush_background();
    unflushed_values.store(0, std::memory_order_relaxed);
    unflushed_bytes.store(0, std::memory_order_relaxed);
    if (!flushed) {
        tarnwick::GILGuard held;
        std::string message =
            has_target_error() ? take_target_error_message() : take_pending_error_message();
        handle_target_failure(message);
        maybe_notify_return_thread(true);
        return false;
    }
    return true;
}


void Queue::worker_loop() {
    ActiveConsumerScope scope(this, writer_thread_self);
    const auto timeout = std::chrono::milliseconds(worker_wait_timeout_ms_value);
    for (;;) {
        if (!has_work()) {
            if (shutdown_flag.load(std::memory_order_acquire)) return;
            {
                std::unique_lock<std::mutex> lock(wake_mutex);
                worker_waiting.store(true, std::memory_order_release);
                wake_cv.wait_for(lock, timeout, [this] {
                    return shutdown_flag.load(std::memory_order_acquire) || has_work();
                });
                worker_waiting.store(false, std::memory_order_release);
            }
            if (shutdown_flag.load(std::memory_order_acquire) && !has_work()) return;
            if (worker_wait_timeout_ms_value == 0 && !has_work()) std::this_thread::yield();
            continue;
        }
        if (!run_batch()) return;
        maybe_notify_return_thread(false);
    }
}

}  // namespace tarnwick_stream
