/*
 * Checks the counters first on one thread, where slots, buckets and sums can be worked out by
 * hand, then under contention. The threaded tests join every thread before they read, so the
 * totals must be exact and not merely close. They compare the sum of slots and "other" with the
 * number of calls made, which shows a lost or doubled count wherever it happened.
 */
#include "host/metrics/call_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace orva_host {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CodeCountsTest, CountsEachCodeInTheOrderFirstSeenAndTheRestAsOther) {
  CodeCounts counts;
  counts.Count(0);
  counts.Count(2403);
  counts.Count(0);
  // Runs code from 1 to 18, which gives 1001 to 1018: distinct from each other and from the two
  // codes above, so the slots run out.
  for (int32_t code = 1; code < static_cast<int32_t>(CodeCounts::kSlots) + 3; ++code) {
    counts.Count(1000 + code);
  }
  const auto entries = counts.Entries();
  ASSERT_EQ(entries.size(), CodeCounts::kSlots);
  EXPECT_EQ(entries[0].code, 0);
  EXPECT_EQ(entries[0].count, 2u);
  EXPECT_EQ(entries[1].code, 2403);
  EXPECT_EQ(entries[1].count, 1u);
  EXPECT_EQ(entries[2].code, 1001);
  // 2 codes first, then 14 more fit; the last 4 of the 18 do not.
  EXPECT_EQ(counts.Other(), 4u);
}

// Eight threads start together on an empty table, so several may try to claim the same slot at
// once.
TEST(CodeCountsTest, ThreadsRacingForSlotsLoseNoCount) {
  CodeCounts counts;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts, t] {
      // Adding t makes neighbouring threads start with different codes, so they compete for a slot
      // with different values as well as equal ones.
      for (int i = 0; i < kPerThread; ++i) counts.Count((i + t) % 5);
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t total = counts.Other();
  std::vector<int32_t> codes;
  for (const auto& entry : counts.Entries()) {
    total += entry.count;
    codes.push_back(entry.code);
  }
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kPerThread);
  // The order of the slots depends on which thread won each one, so the codes are sorted first. A
  // code that had claimed two slots would appear twice here.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 1, 2, 3, 4}));  // each once
}

TEST(LatencyHistogramTest, BucketsAreCumulativeWithTheBoundsInclusive) {
  LatencyHistogram histogram;
  histogram.Observe(microseconds(100));             // <= 0.0005
  histogram.Observe(microseconds(500));             // == 0.0005: still the first bucket
  histogram.Observe(milliseconds(7));               // <= 0.01
  histogram.Observe(seconds(30));                   // +Inf only
  histogram.Observe(std::chrono::nanoseconds(-5));  // a clock step: counted as 0
  const auto read = histogram.Read();
  EXPECT_EQ(read.cumulative[0], 3u);
  EXPECT_EQ(read.cumulative[3], 3u);                                     // <= 0.005
  EXPECT_EQ(read.cumulative[4], 4u);                                     // <= 0.01
  EXPECT_EQ(read.cumulative[LatencyHistogram::kBounds.size() - 1], 4u);  // <= 10
  EXPECT_EQ(read.cumulative.back(), 5u);
  // 0.0001 + 0.0005 + 0.007 + 30 seconds; the negative duration adds nothing.
  EXPECT_NEAR(read.sum_seconds, 30.0076, 1e-9);
}

// More threads than stripes, so that some share one: each thread's answers
// and durations are counted once, in every sum.
TEST(CallMetricsTest, SumsOverThreadsCountEveryAnswerAndDurationOnce) {
  CallMetrics metrics;
  constexpr int kThreads = static_cast<int>(kCounterStripes) + 8;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t takes t+1 microseconds, or 3 ms every tenth call.
        metrics.latency.Observe(i % 10 == 0 ? milliseconds(3) : microseconds(t + 1));
        // Codes 0 to 19 in turn: 16 get a slot, 4 are counted as other.
        metrics.answers.Count(static_cast<int32_t>(i % 20));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  uint64_t nanos = 0;
  // Each thread makes 300 calls of 3 ms and 2700 of t+1 microseconds. The sum is kept in whole
  // nanoseconds, as the histogram does, so both sides convert the same integer to seconds.
  for (int t = 0; t < kThreads; ++t) {
    nanos += (kPerThread / 10) * 3000000ull + (kPerThread - kPerThread / 10) * 1000ull * (t + 1);
  }
  const auto read = metrics.latency.Read();
  const uint64_t calls = static_cast<uint64_t>(kThreads) * kPerThread;
  // With 40 threads the short calls take at most 40 microseconds, so 108000 of the 120000 calls
  // fall in the first bucket.
  EXPECT_EQ(read.cumulative[0], calls - calls / 10);  // all under 0.5 ms but the 3 ms ones
  EXPECT_EQ(read.cumulative[2], calls - calls / 10);  // <= 2.5 ms
  EXPECT_EQ(read.cumulative[3], calls);               // <= 5 ms
  EXPECT_EQ(read.cumulative.back(), calls);
  EXPECT_DOUBLE_EQ(read.sum_seconds, static_cast<double>(nanos) / 1e9);

  const auto entries = metrics.answers.Entries();
  ASSERT_EQ(entries.size(), CodeCounts::kSlots);
  uint64_t counted = 0;
  for (const auto& entry : entries) {
    EXPECT_LT(entry.code, 20);
    // Each thread goes through the 20 codes 150 times, so each code is counted 6000 times over the
    // 40 threads.
    EXPECT_EQ(entry.count, calls / 20) << "code " << entry.code;
    counted += entry.count;
  }
  EXPECT_EQ(metrics.answers.Other(), calls / 20 * 4);
  EXPECT_EQ(counted + metrics.answers.Other(), calls);
}

}  // namespace
}  // namespace orva_host
