// Python type tarnwick_stream.TapeReader: reads a tape's top-level values by next,
// call or iteration, one decode at a time under its read lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tape_decoder.h"

namespace tarnwick_stream {

// Serialises decodes and close. held, holder, waiters and generation are read and
// written only with the interpreter lock held, which orders them: taking a free lock
// is a test and two stores, with no atomic instruction. holder is the holding
// thread, so a call that comes back into the reader on that thread is refused
// instead of waiting for itself. A thread that finds the lock held by another waits
// on freed without the interpreter lock, so the decode in progress (which may be
// waiting for the interpreter lock itself) can finish.
struct ReadLock {
    bool held = false;
    pthread_t holder{};
    int waiters = 0;
    uint64_t generation = 0;  // counts the releases seen by waiters; also guarded by wake
    std::mutex wake;
    std::condition_variable freed;
};

struct TapeReader {
    PyObject_HEAD
    DecoderFields fields;
    vectorcallfunc vectorcall;
    ReadLock* read_mutex;  // null until initialised
};

extern PyTypeObject TapeReader_Type;

}  // namespace tarnwick_stream
