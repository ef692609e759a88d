// A bounded single-producer single-consumer ring with an exact capacity, over
// moodycamel::ReaderWriterQueue. The library only promises room for at least the
// requested number of items, so the ring keeps its own counts and refuses a push once
// that many are stored. Each side counts its own operations in a counter only it
// writes (a plain release store, no read-modify-write on the hot path), and the counts
// also order the item slots between the two sides: the producer publishes `pushed_`
// with a release store after writing a slot, the consumer reads it with an acquire
// load before touching one, and the reverse with `popped_` for pops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <readerwriterqueue/readerwriterqueue.h>

namespace tarnwick_stream {

template <typename T>
class SpscRing {
public:
    explicit SpscRing(size_t capacity) : ring_(capacity), capacity_(capacity) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer side: false when the ring already holds `capacity()` items.
    bool try_push(T value) {
        uint64_t pushed = pushed_.load(std::memory_order_relaxed);
        if (pushed - popped_.load(std::memory_order_acquire) >= capacity_) return false;
        if (!ring_.try_enqueue(value)) return false;
        pushed_.store(pushed + 1, std::memory_order_release);
        return true;
    }

    // Producer side: try_push for a caller that has just seen the ring hold fewer than
    // `capacity()` items (the consumer only ever makes more room meanwhile).
    bool push_into_room(T value) {
        if (!ring_.try_enqueue(value)) return false;
        pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: the oldest item, or null when the ring is empty.
    T* front() {
        if (pushed_.load(std::memory_order_acquire) == popped_.load(std::memory_order_relaxed))
            return nullptr;
        return ring_.peek();
    }

    // Consumer side: whether the ring holds an item and test(oldest item) holds.
    template <typename Test>
    bool front_matches(Test test) {
        T* oldest = front();
        return oldest && test(*oldest);
    }

    // Consumer side: pops several items in a row, like try_pop, reading the producer's
    // count only when the items it saw last are used up (one acquire load per stretch
    // of items rather than per item).
    class Popper {
    public:
        explicit Popper(SpscRing& ring)
            : ring_(ring),
              popped_(ring.popped_.load(std::memory_order_relaxed)),
              pushed_(ring.pushed_.load(std::memory_order_acquire)) {}
        Popper(const Popper&) = delete;
        Popper& operator=(const Popper&) = delete;

        bool try_pop(T& out) {
            if (popped_ == pushed_) {
                pushed_ = ring_.pushed_.load(std::memory_order_acquire);
                if (popped_ == pushed_) return false;
            }
            if (!ring_.ring_.try_dequeue(out)) return false;
            ring_.popped_.store(++popped_, std::memory_order_release);
            return true;
        }

    private:
        SpscRing& ring_;
        uint64_t popped_;  // pops so far, this popper's included
        uint64_t pushed_;  // pushes seen so far
    };

    // Consumer side: moves the oldest item to `out`; false when the ring is empty. One
    // step of the library's instead of a peek and a pop.
    bool try_pop(T& out) { return Popper(*this).try_pop(out); }

    // Consumer side: removes the oldest item; call only after front() returned one.
    void pop() {
        ring_.pop();
        popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Stored items. Exact for the side that calls it about its own operations; the
    // other side's concurrent ones may not be counted yet. The pop count is read
    // first: pushes only ever run ahead of pops, so the difference cannot go negative
    // for any caller.
    size_t size() const {
        uint64_t popped = popped_.load(std::memory_order_acquire);
        return static_cast<size_t>(pushed_.load(std::memory_order_acquire) - popped);
    }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size() == 0; }

    // Empties the ring, counts included, when neither side is running (in a forked
    // child, where a push or pop interrupted by the fork may have left the counts and
    // the ring apart). Allocates nothing.
    void reset() {
        while (ring_.pop()) {
        }
        pushed_.store(0, std::memory_order_relaxed);
        popped_.store(0, std::memory_order_relaxed);
    }

private:
    moodycamel::ReaderWriterQueue<T> ring_;
    const size_t capacity_;
    // On cache lines of their own, so that the two sides do not write one line.
    alignas(64) std::atomic<uint64_t> pushed_{0};
    alignas(64) std::atomic<uint64_t> popped_{0};
};

}  // namespace tarnwick_stream
