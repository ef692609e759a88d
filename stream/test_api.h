// The private interface through which the test-only probe module drives a Queue's
// producer side: a table of functions that the module publishes as the capsule
// `_tarnwick_stream_debug._test_api`. The probe compiles none of the module's units, so
// it works on the module's own types and globals; every function takes the Queue as a
// plain object and checks its type here, so the probe knows nothing of its layout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick_stream {

inline constexpr const char* kTestApiCapsule = "_tarnwick_stream_debug._test_api";

// A push returns 1 when accepted, 0 when refused or given up (an error may be set, as
// for a real producer) and -1 with an error set when the call itself is wrong.
struct TestApi {
    size_t size;  // sizeof(TestApi) of the build that filled it in
    int (*push_obj)(PyObject* queue, PyObject* obj);
    int (*push_immortal)(PyObject* queue, PyObject* obj);  // ValueError if obj is mortal
    int (*push_ref)(PyObject* queue, uint64_t handle);
    int (*push_intern)(PyObject* queue, PyObject* obj, uint64_t handle);
    int (*push_command)(PyObject* queue, uint32_t cmd, uint64_t len);
    int (*push_word)(PyObject* queue, uint64_t word);  // ValueError for a pointer word
    int (*disable)(PyObject* queue);                   // 0, or -1 with an error set
    PyObject* (*info)(PyObject* queue);  // a dict of the counters and flags, or null
    // drain_returned_with_gil, with the interpreter lock released around it if asked.
    int (*drain_returned)(PyObject* queue, int64_t needed, bool release_gil);
    int64_t (*estimate_size)(PyObject* obj);  // the bytes a push of obj keeps in flight
};

// Adds the capsule to the module; -1 with an error set on failure.
int TestApi_add_to_module(PyObject* module);

}  // namespace tarnwick_stream
