/*
 * Updates go to the stripe picked by the calling thread's shard, and reads add up the stripes. The
 * code table is shared by them: the slot found there is the index of that code's counter in each
 * stripe, so a claimed slot must keep its code. Latency buckets are stored apart and become
 * cumulative only in a read.
 */
#include "host/metrics/call_metrics.h"

#include <algorithm>

namespace orva_host {

CodeCounts::CodeCounts() {
  for (auto& code : codes_) code.store(kFree, std::memory_order_relaxed);
  for (Stripe& stripe : stripes_) {
    for (auto& count : stripe.counts) count.store(0, std::memory_order_relaxed);
    stripe.other.store(0, std::memory_order_relaxed);
  }
}

// Codes are held as int64_t, so kFree (INT64_MIN) cannot equal an int32_t code.
void CodeCounts::Count(int32_t code) {
  for (size_t i = 0; i < kSlots; ++i) {
    int64_t seen = codes_[i].load(std::memory_order_acquire);
    // A free slot is claimed once; a racing claimant of the same code then
    // finds it taken by that code and counts there.
    if (seen == kFree && codes_[i].compare_exchange_strong(seen, code, std::memory_order_acq_rel)) {
      seen = code;
    }
    // After a lost race seen holds the winner's code, since a failed exchange loads it; another
    // code moves on to the next slot.
    if (seen == code) {
      OwnStripe().counts[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  OwnStripe().other.fetch_add(1, std::memory_order_relaxed);
}

std::vector<CodeCounts::Entry> CodeCounts::Entries() const {
  std::vector<Entry> entries;
  for (size_t i = 0; i < kSlots; ++i) {
    const int64_t code = codes_[i].load(std::memory_order_acquire);
    if (code == kFree) break;  // slots are claimed in order
    uint64_t count = 0;
    for (const Stripe& stripe : stripes_) count += stripe.counts[i].load(std::memory_order_relaxed);
    entries.push_back({static_cast<int32_t>(code), count});
  }
  return entries;
}

uint64_t CodeCounts::Other() const {
  uint64_t other = 0;
  for (const Stripe& stripe : stripes_) other += stripe.other.load(std::memory_order_relaxed);
  return other;
}

LatencyHistogram::LatencyHistogram() {
  for (Stripe& stripe : stripes_) {
    for (auto& bucket : stripe.buckets) bucket.store(0, std::memory_order_relaxed);
    stripe.sum_nanos.store(0, std::memory_order_relaxed);
  }
}

void LatencyHistogram::Observe(std::chrono::nanoseconds duration) {
  // Clamping at zero also keeps the cast to uint64_t below from wrapping to a huge sum.
  const int64_t nanos = std::max<int64_t>(0, duration.count());
  const double seconds = static_cast<double>(nanos) / 1e9;
  // The first bound not below the duration: 7 ms gives 0.01 at index 4, and anything above 10 s
  // gives index 14, the +Inf bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  Stripe& stripe = stripes_[orva::util::ThreadShard() % kCounterStripes];
  stripe.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  stripe.sum_nanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const {
  Snapshot snapshot{};
  uint64_t sum_nanos = 0;
  for (const Stripe& stripe : stripes_) {
    for (size_t i = 0; i < stripe.buckets.size(); ++i) {
      snapshot.cumulative[i] += stripe.buckets[i].load(std::memory_order_relaxed);
    }
    sum_nanos += stripe.sum_nanos.load(std::memory_order_relaxed);
  }
  // Ascending order matters, as each step adds a finished total: 3, 0, 0, 0, 1 becomes 3, 3, 3, 3,
  // 4.
  for (size_t i = 1; i < snapshot.cumulative.size(); ++i) {
    snapshot.cumulative[i] += snapshot.cumulative[i - 1];
  }
  snapshot.sum_seconds = static_cast<double>(sum_nanos) / 1e9;
  return snapshot;
}

}  // namespace orva_host
