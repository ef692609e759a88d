#include "tape_reader.h"

#include <new>

#include "gilguard.h"
#include "reader_glue.h"

namespace tarnwick_stream {

namespace {

using Decoder = TapeDecoder<Flavor::TAPE_READER>;
using Glue = ReaderGlue<TapeReader>;

// Holds the read lock for a scope. A thread that has to wait gives up the
// interpreter lock meanwhile, so the decode in progress (which may be waiting for
// the interpreter lock itself) can finish. A request from the thread that already
// holds the lock (a callable calling back into its reader) fails with RuntimeError.
class ReadLockHolder {
public:
    ReadLockHolder(ReadLock* lock, PyThreadState* me) : lock_(lock) {
        if (!lock->mutex.try_lock()) {
            if (lock->owner.load(std::memory_order_relaxed) == me) {
                PyErr_SetString(PyExc_RuntimeError,
                                "TapeReader is already reading on this thread");
                return;
            }
            tarnwick::GILReleaseGuard unlocked;
            lock->mutex.lock();
        }
        lock->owner.store(me, std::memory_order_relaxed);
        held_ = true;
    }
    ~ReadLockHolder() {
        if (held_) {
            lock_->owner.store(nullptr, std::memory_order_relaxed);
            lock_->mutex.unlock();
        }
    }
    ReadLockHolder(const ReadLockHolder&) = delete;
    ReadLockHolder& operator=(const ReadLockHolder&) = delete;
    bool held() const { return held_; }

private:
    ReadLock* lock_;
    bool held_ = false;
};

// One top-level value under the read lock, with native failures translated.
PyObject* next_tuple(TapeReader* self) {
    if (!self->read_mutex || !self->fields.tables) {
        PyErr_SetString(PyExc_RuntimeError, "TapeReader is not initialized");
        return nullptr;
    }
    PyThreadState* tstate = PyThreadState_Get();
    ReadLockHolder lock(self->read_mutex, tstate);
    if (!lock.held()) return nullptr;
    try {
        Decoder decoder(self->fields);
        PyObject* value = decoder.read();
        ++self->fields.messages_read;
        return value;
    } catch (...) {
        set_python_error_from_decode_failure("Unknown C++ exception in TapeReader");
        return nullptr;
    }
}

PyObject* call(PyObject* self, PyObject* const*, size_t, PyObject*) {
    return next_tuple(Glue::as(self));
}

PyObject* py_next(PyObject* self, PyObject*) { return next_tuple(Glue::as(self)); }

PyObject* iternext(PyObject* self) { return next_tuple(Glue::as(self)); }

PyObject* iter(PyObject* self) { return Py_NewRef(self); }

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    ReaderArgs a;
    if (!a.parse(args, kwds, /*with_stub_factory=*/false)) return -1;
    TapeReader* r = Glue::as(self);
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
    TapeReader* r = Glue::as(self);
    if (!r->read_mutex) Py_RETURN_NONE;
    ReadLockHolder lock(r->read_mutex, PyThreadState_Get());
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
    TapeReader* r = Glue::as(self);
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

PyTypeObject make_type() {
    PyTypeObject t = Glue::type("tarnwick_stream.TapeReader", doc::TAPE_READER);
    t.tp_dealloc = dealloc;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_iter = iter;
    t.tp_iternext = iternext;
    t.tp_methods = methods;
    t.tp_init = init;
    t.tp_new = Glue::make<call>;
    return t;
}

}  // namespace

PyTypeObject TapeReader_Type = make_type();

}  // namespace tarnwick_stream
