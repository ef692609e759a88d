// Hash tables keyed by an object's address. They never call Python hashing or
// equality, so any object can be a key (hashable or not) and lookups stay safe
// while the object is being deallocated.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace tarnwick_stream {

// Hashes an address, or a number standing for one (a caller's handle). Objects are
// 16-byte aligned: the high bits are folded down (a cheap multiplicative mix) so that
// keys spread over the buckets of a power-of-two table instead of sharing low zero bits.
struct PyObjectIdentityHash {
    size_t operator()(uint64_t x) const noexcept {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
    size_t operator()(const void* obj) const noexcept {
        return (*this)(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(obj)));
    }
};

struct PyObjectIdentityEqual {
    bool operator()(const void* a, const void* b) const noexcept { return a == b; }
};

template <typename Value, typename Key = PyObject*>
using identity_map = tsl::robin_map<Key, Value, PyObjectIdentityHash, PyObjectIdentityEqual>;

template <typename Key = PyObject*>
using identity_set = tsl::robin_set<Key, PyObjectIdentityHash, PyObjectIdentityEqual>;

}  // namespace tarnwick_stream
