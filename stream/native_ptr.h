// The owning pointer by which a Python object holds the native object that does its work.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

namespace tarnwick_stream {

// Owns one heap object of type T, or none. It has no constructor or destructor of its
// own, so it can sit in a Python object's record as it is: the zero-filled memory that
// tp_alloc hands out is an empty pointer, and the deallocator deletes the object with
// reset().
template <class T>
class NativePtr {
public:
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Takes ownership of p and deletes the previous object. The record already holds p
    // while that object's destructor runs (it may release references and so run Python
    // code that comes back to the record).
    void reset(T* p = nullptr) { delete std::exchange(ptr_, p); }

private:
    T* ptr_;
};

static_assert(std::is_trivially_default_constructible_v<NativePtr<int>> &&
                  std::is_trivially_destructible_v<NativePtr<int>> &&
                  std::is_standard_layout_v<NativePtr<int>>,
              "NativePtr lives in zero-filled Python object memory without construction");

// The tp_new of a type whose record R owns its native T through `field`: allocates the
// record, then the native object that make(self) returns. Null with MemoryError when
// either fails; a record whose native object could not be made is released, so its
// deallocator must allow an empty pointer.
template <class R, class T, class Make>
PyObject* new_with_native(PyTypeObject* type, NativePtr<T> R::*field, Make make) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    T* native = nullptr;
    try {
        native = make(self);
    } catch (const std::bad_alloc&) {
    }
    if (!native) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    (reinterpret_cast<R*>(self)->*field).reset(native);
    return self;
}

}  // namespace tarnwick_stream
