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

// Serialises decodes and close. Its fields are read and written only with the
// interpreter lock held, which orders them: taking a free lock is a test and two
// stores, without an atomic instruction. holder is the holding thread, so a call that
// comes back into the reader on that thread is refused instead of waiting for itself.
// A thread that finds the lock held by another waits on freed without the
// interpreter lock, so the decode in progress (which may be waiting for the
// interpreter lock itself) can finish. A release while threads wait hands the lock
// over to them: the first waiter back takes it, so a thread that reads in a loop
// cannot take it again ahead of them every time. A lock held in an earlier fork
// generation was held by a thread of the parent, which a forked child does not have.
struct ReadLock {
    bool held = false;
    bool handed = false;      // held for the waiters, the first of which takes it
    pthread_t holder{};
    uint64_t held_since_fork = 0;  // fork_generation() when taken
    int waiters = 0;
    uint64_t generation = 0;  // counts hand-overs; written with wake held as well
    std::mutex wake;
    std::condition_variable freed;
};

struct PyTapeReader {
    PyObject_HEAD
    DecoderFields fields;
    vectorcallfunc vectorcall;
    ReadLock* read_mutex;  // null until initialised
};

extern PyTypeObject TapeReader_Type;

}  // namespace tarnwick_stream
