// The owning pointer by which a Python object holds the native object that does its work.
#pragma once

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

}  // namespace tarnwick_stream
