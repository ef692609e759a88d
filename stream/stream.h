// Small shared helpers: an owning reference and the interned-string test.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace tarnwick_stream {

// Owns exactly one reference (or none) to a Python object.
struct PyObjectPtr {
    PyObject* ptr = nullptr;

    PyObjectPtr() = default;
    explicit PyObjectPtr(PyObject* new_ref) : ptr(new_ref) {}
    ~PyObjectPtr() { Py_XDECREF(ptr); }
    PyObjectPtr(const PyObjectPtr&) = delete;
    PyObjectPtr& operator=(const PyObjectPtr&) = delete;
    PyObjectPtr(PyObjectPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    PyObjectPtr& operator=(PyObjectPtr&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(ptr);
            ptr = std::exchange(other.ptr, nullptr);
        }
        return *this;
    }

    // Owns a new reference to an object the caller only borrows (null stays null).
    static PyObjectPtr from_borrowed(PyObject* obj) {
        Py_XINCREF(obj);
        return PyObjectPtr(obj);
    }

    PyObject* get() const { return ptr; }
    // Gives up ownership without releasing.
    PyObject* release() { return std::exchange(ptr, nullptr); }
    void reset(PyObject* new_ref = nullptr) {
        PyObject* old = std::exchange(ptr, new_ref);
        Py_XDECREF(old);
    }
    explicit operator bool() const { return ptr != nullptr; }
};

// True when a str object is interned, by the interpreter's own flag.
inline bool is_interned_unicode(PyObject* obj) {
    return PyUnicode_CHECK_INTERNED(obj) != 0;
}

// An object's identity as an unsigned 64-bit key.
inline uint64_t pointer_handle(PyObject* obj) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj));
}

// CPython 3.12: immortal objects have a negative low 32 bits of the refcount.
inline bool is_immortal(PyObject* obj) {
    return static_cast<int32_t>(static_cast<uint32_t>(obj->ob_refcnt)) < 0;
}

// For an attribute's setter: true, with AttributeError set, when value is null (a del
// of the attribute `name`, which the module's attributes do not allow).
inline bool refuse_deletion(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_AttributeError, "deletion of '%s' is not allowed", name);
    return true;
}

// After fork() in the child: the parent's threads do not exist here, and a thread
// handle, lock or condition variable they used may be in any state (held, waited on,
// joinable). Such an object is started afresh in its place without its destructor,
// which could wait for a thread that is gone or destroy a lock still marked held; it
// owns no memory, so nothing leaks, and nothing is allocated.
template <typename T>
void renew_after_fork(T& obj) {
    ::new (static_cast<void*>(&obj)) T();
}

// The number of forks this process descends from, counted in each child as it starts
// (fork_generation.cpp). A lock noted as held in an earlier generation was held by a
// thread of a parent, which the child does not have.
extern std::atomic<uint64_t> fork_generation_count;
inline uint64_t fork_generation() { return fork_generation_count.load(std::memory_order_relaxed); }

}  // namespace tarnwick_stream
