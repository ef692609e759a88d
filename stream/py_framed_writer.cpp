#include "py_framed_writer.h"
#include "docstrings.h"
#include "py_context.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "gilguard.h"
#include "os_error.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

struct OpenResult {
    int fd = -1;
    size_t frame_size = FramedWriter::MAX_FRAME;
    bool is_fifo = false;
    bool is_socket = false;
    const char* failure = nullptr;  // message format with two %s: path, strerror
    int err = 0;
};

// Opens the output named by path; runs without the interpreter lock because opening
// a FIFO waits for its reader. A signal ends the wait with err EINTR.
OpenResult open_output(const char* path) {
    OpenResult r;
    struct stat st;
    if (::stat(path, &st) == 0) {
        r.is_fifo = (st.st_mode & S_IFMT) == S_IFIFO;
        r.is_socket = (st.st_mode & S_IFMT) == S_IFSOCK;
    }
    if (r.is_socket) {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            r.err = errno;
            r.failure = "Could not create socket for: %s: %s";
            return r;
        }
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // A path the address cannot hold whole is refused: cut short, it could name
        // another socket.
        const bool fits = std::strlen(path) < sizeof addr.sun_path;
        if (fits) std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        if (!fits || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            r.err = fits ? errno : ENAMETOOLONG;
            r.failure = "Could not connect to socket: %s: %s";
            ::close(fd);
            return r;
        }
        int sndbuf = 0;
        socklen_t len = sizeof sndbuf;
        r.frame_size = FramedWriter::MAX_FRAME;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 0 &&
            static_cast<size_t>(sndbuf) < FramedWriter::MAX_FRAME)
            r.frame_size = static_cast<size_t>(sndbuf);
        r.fd = fd;
        return r;
    }
    int fd = r.is_fifo ? ::open(path, O_WRONLY | O_CLOEXEC)
                       : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        r.err = errno;
        r.failure = "Could not open file: %s for writing: %s";
        return r;
    }
    r.frame_size = r.is_fifo ? 4096 : FramedWriter::MAX_FRAME;
    r.fd = fd;
    return r;
}

PyFramedWriter* as_fw(PyObject* self) { return reinterpret_cast<PyFramedWriter*>(self); }

// The native writer, or null with RuntimeError when initialisation never succeeded.
FramedWriter* require_writer(PyObject* self) {
    FramedWriter* w = as_fw(self)->writer.get();
    if (!w) PyErr_SetString(PyExc_RuntimeError, "FramedWriter is not initialised");
    return w;
}

// The native writer when its output is still open; else null with RuntimeError (never
// initialised) or ValueError (closed: what is written now could never leave).
FramedWriter* require_open_writer(PyObject* self) {
    FramedWriter* w = require_writer(self);
    if (w && w->is_closed()) {
        FramedWriter_set_closed_error();
        return nullptr;
    }
    return w;
}

// Runs one append; a buffer that cannot grow raises MemoryError (nothing appended)
// instead of letting the exception escape into the interpreter.
template <class Append>
PyObject* appended(Append&& append) {
    try {
        append();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    return self;
}

// A method that touches the buffer or the descriptor, run under the writer's claim.
template <PyObject* (*Method)(PyObject*, PyObject*)>
PyObject* claimed(PyObject* self, PyObject* arg) {
    WriterUse use(self);
    if (!use.ok()) {
        use.set_error();
        return nullptr;
    }
    return Method(self, arg);
}

int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"path", "raw", nullptr};
    PyObject* path_arg = nullptr;  // the path as bytes (str and os.PathLike are converted)
    int raw = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|p", const_cast<char**>(kwlist),
                                     PyUnicode_FSConverter, &path_arg, &raw))
        return -1;
    PyObjectPtr path_bytes(path_arg);
    const char* path = PyBytes_AS_STRING(path_arg);
    // Held until the new writer is in place: a re-initialisation replaces the native
    // writer that another thread's operation may be using.
    WriterUse use(self);
    if (!use.ok()) {
        use.set_error();
        return -1;
    }
    PyFramedWriter* fw = as_fw(self);
    // A Persister's string and intern references would name records of the old output.
    if (fw->persisters > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FramedWriter cannot be re-initialised while a Persister writes into it");
        return -1;
    }
    fw->is_fifo = false;
    fw->is_socket = false;
    std::string path_copy(path);
    OpenResult r;
    for (;;) {
        {
            tarnwick::GILReleaseGuard unlocked;
            r = open_output(path_copy.c_str());
        }
        if (r.fd >= 0 || r.err != EINTR) break;
        // Interrupted while waiting (for a FIFO's reader): a signal handler that raises,
        // such as the one for Ctrl-C, ends the wait; otherwise wait again.
        if (PyErr_CheckSignals() < 0) return -1;
    }
    if (r.fd < 0) {
        PyObjectPtr filename(PyUnicode_DecodeFSDefault(path_copy.c_str()));
        if (!filename) return -1;
        PyObjectPtr message(
            PyUnicode_FromFormat(r.failure, path_copy.c_str(), std::strerror(r.err)));
        set_os_error(r.err, message.get(), filename.get());
        return -1;
    }
    PyObject* new_path = PyUnicode_DecodeFSDefaultAndSize(
        path_copy.data(), static_cast<Py_ssize_t>(path_copy.size()));
    if (!new_path) {
        ::close(r.fd);
        return -1;
    }
    FramedWriter* opened;
    try {
        opened = new FramedWriter(r.fd, r.frame_size, raw != 0);
    } catch (const std::bad_alloc&) {
        ::close(r.fd);
        Py_DECREF(new_path);
        PyErr_NoMemory();
        return -1;
    }
    // A second initialisation closes the output opened by the first.
    if (fw->writer) fw->writer->close();
    fw->writer.reset(opened);
    Py_XSETREF(fw->path, new_path);
    fw->is_fifo = r.is_fifo;
    fw->is_socket = r.is_socket;
    return 0;
}

void dealloc(PyObject* self) {
    PyFramedWriter* fw = as_fw(self);
    if (fw->writer) fw->writer->close();
    fw->writer.reset();
    Py_CLEAR(fw->path);
    Py_TYPE(self)->tp_free(self);
}

PyObject* py_write(PyObject* self, PyObject* arg) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* result = appended([&] {
        w->write_bytes(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
    });
    PyBuffer_Release(&view);
    return result;
}

// write_uint16 and write_uint32: an unsigned int that must fit in T; OverflowError
// `too_large` otherwise.
template <class T, void (FramedWriter::*Write)(T), const char* too_large>
PyObject* py_write_narrow_unsigned(PyObject* self, PyObject* arg) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    unsigned long v = PyLong_AsUnsignedLong(arg);
    if (PyErr_Occurred()) return nullptr;
    if (v > std::numeric_limits<T>::max()) {
        PyErr_SetString(PyExc_OverflowError, too_large);
        return nullptr;
    }
    return appended([&] { (w->*Write)(static_cast<T>(v)); });
}

constexpr char kUint16TooLarge[] = "value too large for uint16";
constexpr char kUint32TooLarge[] = "value too large for uint32";
constexpr auto py_write_uint16 =
    py_write_narrow_unsigned<uint16_t, &FramedWriter::write_uint16, kUint16TooLarge>;
constexpr auto py_write_uint32 =
    py_write_narrow_unsigned<uint32_t, &FramedWriter::write_uint32, kUint32TooLarge>;

PyObject* py_write_uint64(PyObject* self, PyObject* arg) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    unsigned long long v = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    return appended([&] { w->write_uint64(v); });
}

PyObject* py_write_int64(PyObject* self, PyObject* arg) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    long long v = PyLong_AsLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    return appended([&] { w->write_int64(v); });
}

PyObject* py_write_float64(PyObject* self, PyObject* arg) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    double v = PyFloat_AsDouble(arg);
    if (PyErr_Occurred()) return nullptr;
    return appended([&] { w->write_float64(v); });
}

// A flush from Python holds the interpreter lock and may block on a full pipe: a
// signal runs its handlers, and one that raises (Ctrl-C's) stops the flush.
bool signal_raised() { return PyErr_CheckSignals() < 0; }

// A flush or close result: EINTR comes with the handler's exception already set.
PyObject* flushed(PyObject* self, int err) {
    if (!err) Py_RETURN_NONE;
    if (err != EINTR) FramedWriter_set_write_error(self, err);
    return nullptr;
}

PyObject* py_flush(PyObject* self, PyObject*) {
    FramedWriter* w = require_open_writer(self);
    if (!w) return nullptr;
    return flushed(self, w->flush(signal_raised));
}

PyObject* py_close(PyObject* self, PyObject*) {
    FramedWriter* w = as_fw(self)->writer.get();
    if (!w) Py_RETURN_NONE;
    return flushed(self, w->close(signal_raised));
}

PyObject* py_resume(PyObject* self, PyObject*) {
    FramedWriter* w = require_writer(self);
    if (!w) return nullptr;
    w->stamp_pid();
    Py_RETURN_NONE;
}

PyObject* get_path(PyObject* self, void*) {
    PyObject* path = as_fw(self)->path;
    return path ? Py_NewRef(path) : PyUnicode_FromStringAndSize("", 0);
}

PyObject* get_fd(PyObject* self, void*) {
    FramedWriter* w = as_fw(self)->writer.get();
    return PyLong_FromLong(w ? w->fd() : -1);
}

PyObject* get_is_fifo(PyObject* self, void*) { return PyBool_FromLong(as_fw(self)->is_fifo); }

PyObject* get_bytes_written(PyObject* self, void*) {
    FramedWriter* w = as_fw(self)->writer.get();
    return PyLong_FromUnsignedLongLong(w ? w->bytes_written() : 0);
}

// <tarnwick_stream.FramedWriter path='out.tape' framed open bytes_written=12>. While
// another thread's operation uses the native writer its counters are not read.
PyObject* repr(PyObject* self) {
    PyFramedWriter* fw = as_fw(self);
    PyObjectPtr path(get_path(self, nullptr));
    if (!path) return nullptr;
    FramedWriter* w = fw->writer.get();
    if (!w)
        return PyUnicode_FromFormat("<%s path=%R not open>", Py_TYPE(self)->tp_name, path.get());
    WriterUse use(self);
    if (!use.ok())
        return PyUnicode_FromFormat("<%s path=%R %s in use>", Py_TYPE(self)->tp_name, path.get(),
                                    w->raw() ? "raw" : "framed");
    return PyUnicode_FromFormat("<%s path=%R %s %s bytes_written=%llu>", Py_TYPE(self)->tp_name,
                                path.get(), w->raw() ? "raw" : "framed",
                                w->is_closed() ? "closed" : "open",
                                static_cast<unsigned long long>(w->bytes_written()));
}

PyMethodDef methods[] = {
    TARNWICK_INIT_METHOD(init, doc::FRAMED_WRITER_INIT),
    {"write", claimed<py_write>, METH_O, doc::FW_WRITE},
    {"write_uint16", claimed<py_write_uint16>, METH_O, doc::FW_WRITE_UINT16},
    {"write_uint32", claimed<py_write_uint32>, METH_O, doc::FW_WRITE_UINT32},
    {"write_uint64", claimed<py_write_uint64>, METH_O, doc::FW_WRITE_UINT64},
    {"write_int64", claimed<py_write_int64>, METH_O, doc::FW_WRITE_INT64},
    {"write_float64", claimed<py_write_float64>, METH_O, doc::FW_WRITE_FLOAT64},
    {"flush", claimed<py_flush>, METH_NOARGS, doc::FW_FLUSH},
    {"close", claimed<py_close>, METH_NOARGS, doc::FW_CLOSE},
    {"drain", claimed<py_flush>, METH_NOARGS, doc::FW_DRAIN},
    {"resume", claimed<py_resume>, METH_NOARGS, doc::FW_RESUME},
    TARNWICK_CONTEXT_METHODS(claimed<py_close>, doc::FW_EXIT),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"path", get_path, nullptr, doc::FW_PATH, nullptr},
    {"fd", get_fd, nullptr, doc::FW_FD, nullptr},
    {"is_fifo", get_is_fifo, nullptr, doc::FW_IS_FIFO, nullptr},
    {"bytes_written", get_bytes_written, nullptr, doc::FW_BYTES_WRITTEN, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject FramedWriter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnwick_stream.FramedWriter",
    .tp_basicsize = sizeof(PyFramedWriter),
    .tp_dealloc = dealloc,
    .tp_repr = repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = doc::FRAMED_WRITER,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = init,
    .tp_new = tp_new,
};

FramedWriter* FramedWriter_get(PyObject* obj) {
    if (!obj || Py_TYPE(obj) != &FramedWriter_Type) {
        PyErr_SetString(PyExc_TypeError, "expected FramedWriter");
        return nullptr;
    }
    FramedWriter* w = as_fw(obj)->writer.get();
    if (!w) PyErr_SetString(PyExc_RuntimeError, "FramedWriter is not initialised");
    return w;
}

WriterUse::WriterUse(PyObject* writer_obj) {
    if (!writer_obj) return;
    user_ = &as_fw(writer_obj)->user;
    const unsigned long me = PyThread_get_thread_ident();
    unsigned long current = 0;
    if (std::atomic_ref<unsigned long>(*user_).compare_exchange_strong(
            current, me, std::memory_order_acquire)) {
        owner_ = true;
    } else if (current != me) {
        refusal_ = "FramedWriter is in use by another thread";
    } else {
        // Nested on this thread: every flush runs under a claim, so only this thread
        // can be flushing it now.
        FramedWriter* w = as_fw(writer_obj)->writer.get();
        refusal_ = w && w->flushing() ? "FramedWriter is flushing"
                                      : "FramedWriter is in use by an operation on this thread";
    }
}

void FramedWriter_attach(PyObject* writer_obj) { ++as_fw(writer_obj)->persisters; }

void FramedWriter_detach(PyObject* writer_obj) { --as_fw(writer_obj)->persisters; }

void WriterUse::set_error() const {
    PyErr_SetString(PyExc_RuntimeError, refusal_ ? refusal_ : "FramedWriter is in use");
}

void FramedWriter_set_closed_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed FramedWriter");
}

void FramedWriter_set_write_error(PyObject* writer_obj, int err) {
    PyObject* path = Py_TYPE(writer_obj) == &FramedWriter_Type ? get_path(writer_obj, nullptr)
                                                               : PyUnicode_FromString("");
    if (!path) return;
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), path);
    Py_DECREF(path);
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
}

void FramedWriter_release_after_fork(PyObject* writer_obj) {
    if (!writer_obj || Py_TYPE(writer_obj) != &FramedWriter_Type) return;
    PyFramedWriter* fw = as_fw(writer_obj);
    std::atomic_ref<unsigned long>(fw->user).store(0, std::memory_order_relaxed);
    if (fw->writer) fw->writer->forget_after_fork();
}

}  // namespace tarnwick_stream
