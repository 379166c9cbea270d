// Striping of state that every request writes: each thread gets a number
// of its own, the first thread to ask 0, the next 1, and so on, kept for
// the thread's life. A striped object keeps one cache-line-aligned stripe
// per ThreadShard() % stripes, so that threads with different numbers write
// different lines and do not take each other's lines away on every update.
//
// Thread-safe; costs a thread-local read after the first call.
#ifndef ORVA_UTIL_THREAD_SHARD_H_
#define ORVA_UTIL_THREAD_SHARD_H_

#include <atomic>
#include <cstddef>

namespace orva::util {

// Alignment that keeps two stripes off one cache line, and off the pair of
// lines that adjacent-line prefetching fetches together.
constexpr size_t kStripeAlignment = 128;

inline size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard;
}

}  // namespace orva::util

#endif  // ORVA_UTIL_THREAD_SHARD_H_
