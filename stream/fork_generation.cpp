// Counts, in each child of a fork, the forks this process descends from.
#include <pthread.h>

#include "stream.h"

namespace tarnwick_stream {

constinit std::atomic<uint64_t> fork_generation_count{0};

namespace {

void count_fork_in_child() { fork_generation_count.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_counter_registered =
    pthread_atfork(nullptr, nullptr, count_fork_in_child);

}  // namespace

}  // namespace tarnwick_stream
