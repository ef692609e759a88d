// Python type tarnwick_stream.FramedWriter: opens an output and owns its native writer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "framed_writer.h"
#include "native_ptr.h"

namespace tarnwick_stream {

// The record holds its Python fields and the native writer; tp_alloc's zero-filled
// memory is a valid empty record, so nothing in it needs construction.
struct PyFramedWriter {
    PyObject_HEAD
    NativePtr<FramedWriter> writer;
    PyObject* path;  // str: the path of the open output, or null before the first open
    bool is_fifo;
    bool is_socket;
    // The thread whose operation is using the native writer, or 0 (see WriterUse);
    // accessed through std::atomic_ref.
    unsigned long user;
    // Persisters writing into this writer (interpreter lock held): their tables number
    // the records of this output's stream, so the output cannot be replaced meanwhile.
    Py_ssize_t persisters;
};

// Claims a FramedWriter object for one operation of the calling thread. The native
// writer has no lock, and a Persister works on it with the interpreter lock released,
// so an operation of another thread finds the claim taken and is refused. An operation
// nested on the claiming thread (a Persister's callback, a signal handler run by a
// flush) is refused too: it would write or send out part of a record the outer
// operation may still withdraw.
class WriterUse {
public:
    // writer_obj: a FramedWriter object, or null (nothing to claim).
    explicit WriterUse(PyObject* writer_obj);
    ~WriterUse() {
        if (owner_) std::atomic_ref<unsigned long>(*user_).store(0, std::memory_order_release);
    }
    WriterUse(const WriterUse&) = delete;
    WriterUse& operator=(const WriterUse&) = delete;
    bool ok() const { return !refusal_; }
    // Why ok() is false, as RuntimeError (interpreter lock held).
    void set_error() const;

private:
    unsigned long* user_ = nullptr;
    const char* refusal_ = nullptr;
    bool owner_ = false;
};

extern PyTypeObject FramedWriter_Type;

// The native writer of an object whose type is exactly FramedWriter; otherwise
// TypeError "expected FramedWriter" and null.
FramedWriter* FramedWriter_get(PyObject* obj);

// A Persister starts or stops writing into a FramedWriter object (lock held).
void FramedWriter_attach(PyObject* writer_obj);
void FramedWriter_detach(PyObject* writer_obj);

// Sets ValueError "I/O operation on closed FramedWriter".
void FramedWriter_set_closed_error();

// In a forked child: lets go of the claim a thread of the parent held on this writer
// object and of the bytes it buffered for the parent (interpreter lock held).
void FramedWriter_release_after_fork(PyObject* writer_obj);

// Sets OSError(err, strerror(err), path) for a failed write on this writer object.
void FramedWriter_set_write_error(PyObject* writer_obj, int err);

}  // namespace tarnwick_stream
