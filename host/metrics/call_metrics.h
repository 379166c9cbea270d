// What the host counts of the calls of one API method, cheaply enough for
// the request path: the answers by code, and a histogram of how long the
// calls took. Every update is a few relaxed atomic additions, no lock, to
// the stripe of the calling thread (util/thread_shard.h): threads that
// count at once write lines of their own. A read sums the stripes.
//
// Thread-safe: any thread may update and read at any time. A reader sees
// each counter at some moment during its read, not all at one instant (a
// histogram's count may be one ahead of its buckets), as Prometheus allows.
#ifndef ORVA_HOST_CALL_METRICS_H_
#define ORVA_HOST_CALL_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "util/thread_shard.h"

namespace orva_host {

// Stripes of each striped counter: enough for the I/O threads and the
// workers of a machine of this size to count apart.
constexpr size_t kCounterStripes = 32;

// Counts by answer code (0: success). The first kSlots distinct codes get a
// counter each; answers with further codes are counted as "other".
class CodeCounts {
 public:
  static constexpr size_t kSlots = 16;

  CodeCounts();
  CodeCounts(const CodeCounts&) = delete;
  CodeCounts& operator=(const CodeCounts&) = delete;

  void Count(int32_t code);

  struct Entry {
    int32_t code;
    uint64_t count;
  };
  // The codes counted so far, in the order first seen.
  std::vector<Entry> Entries() const;
  uint64_t Other() const;

 private:
  static constexpr int64_t kFree = INT64_MIN;
  struct alignas(orva::util::kStripeAlignment) Stripe {
    std::array<std::atomic<uint64_t>, kSlots> counts;  // by slot of codes_
    std::atomic<uint64_t> other;
  };
  Stripe& OwnStripe() { return stripes_[orva::util::ThreadShard() % kCounterStripes]; }

  // Written once per slot, when a code is first seen; then only read.
  alignas(orva::util::kStripeAlignment) std::array<std::atomic<int64_t>, kSlots> codes_;
  std::array<Stripe, kCounterStripes> stripes_;
};

// Durations in fixed buckets, from half a millisecond to ten seconds.
class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds, ascending; one more bucket
  // (+Inf) takes the rest.
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  LatencyHistogram();
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void Observe(std::chrono::nanoseconds duration);

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative;  // the last one is +Inf: the count
    double sum_seconds;
  };
  Snapshot Read() const;

 private:
  struct alignas(orva::util::kStripeAlignment) Stripe {
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets;  // not cumulative
    std::atomic<uint64_t> sum_nanos;
  };
  std::array<Stripe, kCounterStripes> stripes_;
};

// One method's figures.
struct CallMetrics {
  CodeCounts answers;
  LatencyHistogram latency;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CALL_METRICS_H_
