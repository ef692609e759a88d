#include "tape_reader.h"

#include <new>

#include "gilguard.h"
#include "reader_glue.h"

namespace tarnwick_stream {

namespace {

using Decoder = TapeDecoder<Flavor::TAPE_READER>;
using Glue = ReaderGlue<PyTapeReader>;

// Waits, without the interpreter lock, for the next hand-over; true when this
// thread took the lock it handed over.
[[gnu::noinline, gnu::cold]] bool wait_for_hand_over(ReadLock* lock) {
    uint64_t seen = lock->generation;
    {
        tarnwick::GILReleaseGuard unlocked;
        // Let go of before the interpreter lock is taken back: the releasing thread
        // takes wake while it holds the interpreter lock.
        std::unique_lock<std::mutex> wake(lock->wake);
        lock->freed.wait(wake, [&] { return lock->generation != seen; });
    }
    if (!lock->handed) return false;  // another waiter came back first
    lock->handed = false;
    return true;
}

// Waits until the lock is free or handed over to this thread, which then holds it.
[[gnu::noinline, gnu::cold]] void wait_for_turn(ReadLock* lock) {
    ++lock->waiters;
    while (lock->held && !wait_for_hand_over(lock)) {
    }
    --lock->waiters;
}

[[gnu::noinline, gnu::cold]] void hand_over(ReadLock* lock) {
    lock->handed = true;
    std::lock_guard<std::mutex> wake(lock->wake);
    ++lock->generation;
    lock->freed.notify_all();
}

// In a forked child, a lock the parent held at the fork: its holder and waiters are
// threads the child does not have, and they may have left the mutex and condition
// variable in any state. The child takes the lock over.
[[gnu::noinline, gnu::cold]] void take_over_after_fork(ReadLock* lock) {
    renew_after_fork(lock->wake);
    renew_after_fork(lock->freed);
    lock->handed = false;
    lock->waiters = 0;
}

// Holds the read lock for a scope (interpreter lock held). A request from the thread
// that already holds it (a callable calling back into its reader) fails with
// RuntimeError. forked() tells that the lock was taken over from a read that a thread
// of the parent was in when the process forked.
class ReadLockHolder {
public:
    explicit ReadLockHolder(ReadLock* lock) : lock_(lock) {
        pthread_t me = pthread_self();
        const uint64_t generation = fork_generation();
        if (lock->held) [[unlikely]] {
            // The holder may be this thread even across a fork (a callable that forked).
            if (!lock->handed && pthread_equal(lock->holder, me)) {
                PyErr_SetString(PyExc_RuntimeError,
                                "TapeReader is already reading on this thread");
                return;
            }
            if (lock->held_since_fork != generation) {
                take_over_after_fork(lock);
                forked_ = true;
            } else {
                wait_for_turn(lock);
            }
        }
        lock->held = true;
        lock->holder = me;
        lock->held_since_fork = generation;
        held_ = true;
    }
    ~ReadLockHolder() {
        if (!held_) return;
        if (lock_->waiters) [[unlikely]]
            hand_over(lock_);  // stays held, for a waiter
        else
            lock_->held = false;
    }
    ReadLockHolder(const ReadLockHolder&) = delete;
    ReadLockHolder& operator=(const ReadLockHolder&) = delete;
    bool held() const { return held_; }
    bool forked() const { return forked_; }

private:
    ReadLock* lock_;
    bool held_ = false;
    bool forked_ = false;
};

// The read a thread of the parent was in at the fork stopped somewhere inside a value:
// the child cannot go on from there, so the reader is closed in the child (reopen()
// opens it again at a known offset).
[[gnu::noinline, gnu::cold]] PyObject* refuse_read_cut_by_fork(PyTapeReader* self) {
    close_decoder_file(self->fields);
    PyErr_SetString(PyExc_RuntimeError,
                    "TapeReader was reading on another thread when the process forked: it "
                    "is closed in this process");
    return nullptr;
}

// One top-level value under the read lock, with native failures translated.
[[gnu::noinline]] PyObject* next_tuple(PyTapeReader* self) {
    if (!self->read_mutex || !self->fields.tables) {
        PyErr_SetString(PyExc_RuntimeError, "TapeReader is not initialized");
        return nullptr;
    }
    ReadLockHolder lock(self->read_mutex);
    if (!lock.held()) return nullptr;
    if (lock.forked()) [[unlikely]]
        return refuse_read_cut_by_fork(self);
    try {
        Decoder decoder(self->fields);
        PyObject* value = decoder.read_value();
        ++self->fields.messages_read;
        return value;
    } catch (...) {
        convert_current_exception("Unknown C++ exception in TapeReader");
        return nullptr;
    }
}

// One top-level value. A plain one while no other read is in progress is decoded
// without the read lock: its decode runs no Python code and keeps the interpreter
// lock, so no other read, close or reopen can come between.
PyObject* next_value(PyTapeReader* self) {
    ReadLock* lock = self->read_mutex;
    if (lock && !lock->held && self->fields.tables) [[likely]] {
        try {
            if (PyObject* value = Decoder::read_plain(self->fields)) {
                ++self->fields.messages_read;
                return value;
            }
        } catch (...) {
            convert_current_exception("Unknown C++ exception in TapeReader");
            return nullptr;
        }
    }
    return next_tuple(self);
}

PyObject* call(PyObject* self, PyObject* const*, size_t, PyObject*) {
    return next_value(Glue::as(self));
}

PyObject* py_next(PyObject* self, PyObject*) { return next_value(Glue::as(self)); }

PyObject* iternext(PyObject* self) { return next_value(Glue::as(self)); }

PyObject* iter(PyObject* self) { return Py_NewRef(self); }

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    ReaderArgs a;
    if (!a.parse(args, kwds, /*with_stub_factory=*/false)) return -1;
    PyTapeReader* r = Glue::as(self);
    if (r->read_mutex) {
        PyErr_SetString(PyExc_RuntimeError, "reader is already initialized");
        return -1;
    }
    try {
        r->read_mutex = new ReadLock();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    r->vectorcall = call;
    return a.open(r->fields);
}

PyObject* py_close(PyObject* self, PyObject*) {
    PyTapeReader* r = Glue::as(self);
    if (!r->read_mutex) Py_RETURN_NONE;
    ReadLockHolder lock(r->read_mutex);
    if (!lock.held()) return nullptr;
    close_decoder_file(r->fields);
    Py_RETURN_NONE;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    return traverse_decoder_fields(Glue::as(self)->fields, visit, arg);
}

int clear(PyObject* self) {
    clear_decoder_fields(Glue::as(self)->fields);
    return 0;
}

void dealloc(PyObject* self) {
    PyTapeReader* r = Glue::as(self);
    PyObject_GC_UnTrack(self);
    // Nobody else can hold the lock: a waiting or reading thread holds a reference.
    free_decoder_fields(r->fields);
    delete r->read_mutex;
    r->read_mutex = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef methods[] = {
    TARNWICK_READER_METHODS(Glue, init, py_close, doc::TAPE_READER_INIT),
    {"next", py_next, METH_NOARGS, doc::TR_NEXT},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject TapeReader_Type = Glue::type<call>("tarnwick_stream.TapeReader", doc::TAPE_READER,
                                                methods, init, dealloc, traverse, clear, iter,
                                                iternext);

}  // namespace tarnwick_stream
