// Pieces shared by the queue's own units (writer thread, return thread, lifecycle);
// not part of the push side that other types use.
#pragma once

#include <chrono>
#include <optional>

#include "gilguard.h"
#include "queue.h"

namespace tarnwick_stream {

// Longest time a background thread keeps the interpreter lock for a run of work
// before it lets the program's threads run.
inline constexpr auto kGilHoldBudget = std::chrono::milliseconds(4);
// A batch also ends after this many items, so that a ring the producers keep filling
// still gets its output flushed and the target's buffer stays bounded.
inline constexpr unsigned kMaxBatchItems = 16384;
// A batch also ends once the target's output buffer holds this many serialised bytes,
// so that what waits to be written stays bounded whatever the values' sizes: memory is
// the in-flight limit plus at most this, one value and fixed overhead.
inline constexpr size_t kMaxBatchBytes = size_t{1} << 20;
// Waiting for the rest of an item: yield this many times, then sleep briefly per pass.
inline constexpr unsigned kPayloadSpinYields = 1000;
inline constexpr auto kPayloadSpinSleep = std::chrono::microseconds(50);

// Keeps the interpreter lock across consecutive entries of a writer-thread batch that
// need it, so the lock is taken once per run instead of once per entry, and lets it go
// once the run has held it for kGilHoldBudget: a GILGuard held from one entry to the
// next. Only at points where no other lock scope is open on the thread.
class WorkerGilRun {
public:
    explicit WorkerGilRun(Queue* queue) : queue_(queue) { queue_->worker_gil = this; }
    ~WorkerGilRun() {
        release();
        queue_->worker_gil = nullptr;
    }
    WorkerGilRun(const WorkerGilRun&) = delete;
    WorkerGilRun& operator=(const WorkerGilRun&) = delete;

    void enter() {
        if (held_) return;
        held_.emplace();
        since_ = std::chrono::steady_clock::now();
    }
    void release() {
        if (!held_) return;
        // A run of values is for this lock run only.
        if (queue_->target) queue_->end_value_run();
        held_.reset();
    }
    // Reads the clock only every kClockStride calls: an entry takes far less time.
    void yield_if_due() {
        if (!held_ || ++calls_ % kClockStride != 0) return;
        if (std::chrono::steady_clock::now() - since_ >= kGilHoldBudget) release();
    }

private:
    static constexpr unsigned kClockStride = 16;
    Queue* queue_;
    unsigned calls_ = 0;
    std::optional<tarnwick::GILGuard> held_;
    std::chrono::steady_clock::time_point since_{};
};

// Ends the writer thread's run of values when a batch is left by an exception (every
// other way out ends it first).
class ValueRunScope {
public:
    explicit ValueRunScope(Queue& queue) : queue_(queue) {}
    ~ValueRunScope() { queue_.abandon_value_run(); }
    ValueRunScope(const ValueRunScope&) = delete;
    ValueRunScope& operator=(const ValueRunScope&) = delete;

private:
    Queue& queue_;
};

}  // namespace tarnwick_stream
