#include "host/metrics/call_metrics.h"

#include <algorithm>

namespace orva_host {

CodeCounts::CodeCounts() {
  for (auto& code : codes_) code.store(kFree, std::memory_order_relaxed);
  for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
}

void CodeCounts::Count(int32_t code) {
  for (size_t i = 0; i < kSlots; ++i) {
    int64_t seen = codes_[i].load(std::memory_order_acquire);
    // A free slot is claimed once; a racing claimant of the same code then
    // finds it taken by that code and counts there.
    if (seen == kFree && codes_[i].compare_exchange_strong(seen, code, std::memory_order_acq_rel)) {
      seen = code;
    }
    if (seen == code) {
      counts_[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  other_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<CodeCounts::Entry> CodeCounts::Entries() const {
  std::vector<Entry> entries;
  for (size_t i = 0; i < kSlots; ++i) {
    const int64_t code = codes_[i].load(std::memory_order_acquire);
    if (code == kFree) break;  // slots are claimed in order
    entries.push_back({static_cast<int32_t>(code), counts_[i].load(std::memory_order_relaxed)});
  }
  return entries;
}

LatencyHistogram::LatencyHistogram() {
  for (auto& bucket : buckets_) bucket.store(0, std::memory_order_relaxed);
}

void LatencyHistogram::Observe(std::chrono::nanoseconds duration) {
  const int64_t nanos = std::max<int64_t>(0, duration.count());
  const double seconds = static_cast<double>(nanos) / 1e9;
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_nanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const {
  Snapshot snapshot{};
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = total;
  }
  snapshot.sum_seconds = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

}  // namespace orva_host
