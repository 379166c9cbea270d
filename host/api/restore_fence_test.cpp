#include "host/api/restore_fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace orva_host {
namespace {

using std::chrono::milliseconds;
constexpr auto kBound = std::chrono::seconds(30);  // only reached on a fault

// Polls `condition` for at most kBound.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Restores rewrite two plain values one after the other while reads of
// both run on other threads, some never waiting, some waiting: a read that
// overlapped a restore would see them differ (and ThreadSanitizer would
// report the race).
TEST(RestoreFenceTest, NoReadOverlapsARestore) {
  RestoreFence fence;
  int first = 0;
  int second = 0;
  std::atomic<bool> restoring{false};
  std::atomic<int> reading{0};
  std::atomic<bool> stop{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> mixed{0};
  std::atomic<uint64_t> entered{0};
  std::atomic<uint64_t> kept_out{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    const milliseconds wait = t % 2 == 0 ? milliseconds(0) : milliseconds(2000);
    readers.emplace_back([&, wait] {
      while (!stop.load()) {
        const RestoreFence::Read read(&fence, wait);
        if (!read.entered()) {
          ++kept_out;
          continue;
        }
        ++reading;
        if (restoring.load()) ++overlaps;
        if (first != second) ++mixed;
        --reading;
        ++entered;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int restores = 0;
  for (; restores < 3000 && std::chrono::steady_clock::now() < until; ++restores) {
    const RestoreFence::Restore restore(&fence);
    restoring = true;
    if (reading.load() != 0) ++overlaps;
    ++first;
    std::this_thread::yield();
    ++second;
    restoring = false;
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(first, restores);
  EXPECT_GT(restores, 0);
  EXPECT_GT(entered.load(), 0u);
}

TEST(RestoreFenceTest, ARestoreWaitsForTheReadsInProgressAndKeepsNewOnesOutMeanwhile) {
  RestoreFence fence;
  std::optional<RestoreFence::Read> outer(std::in_place, &fence, milliseconds(0));
  std::optional<RestoreFence::Read> inner(std::in_place, &fence, milliseconds(0));  // same stripe
  ASSERT_TRUE(outer->entered() && inner->entered());
  std::atomic<bool> restored{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread restorer([&] {
    const RestoreFence::Restore restore(&fence);
    restored = true;
    released.wait_for(kBound);
  });
  // Waiting for the two reads, the restore already keeps new reads out,
  // on this thread and on others.
  ASSERT_TRUE(Eventually([&] { return !RestoreFence::Read(&fence, milliseconds(0)).entered(); }));
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 return RestoreFence::Read(&fence, milliseconds(20)).entered();
               }).get());
  outer.reset();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(restored.load());  // one read is still in progress
  // A read waiting for the restore gets in once it ends.
  auto waiting = std::async(std::launch::async, [&] {
    return RestoreFence::Read(&fence, std::chrono::duration_cast<milliseconds>(kBound)).entered();
  });
  inner.reset();
  ASSERT_TRUE(Eventually([&] { return restored.load(); }));
  EXPECT_FALSE(RestoreFence::Read(&fence, milliseconds(0)).entered());
  release.set_value();
  restorer.join();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(RestoreFence::Read(&fence, milliseconds(0)).entered());
  EXPECT_TRUE(RestoreFence::Read(nullptr, milliseconds(0)).entered());  // no fence, no restore
}

TEST(RestoreFenceTest, RestoresRunOneAtATimeAndAReadWaitsThroughThoseThatFollowEachOther) {
  RestoreFence fence;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
  std::vector<std::thread> restorers;
  for (int t = 0; t < 4; ++t) {
    restorers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) {
        const RestoreFence::Restore restore(&fence);
        most_inside = std::max(most_inside.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
      ++done;
    });
  }
  // Reads with a bound longer than all the restores together get in.
  std::vector<std::future<bool>> reads;
  for (int t = 0; t < 4; ++t) {
    reads.push_back(std::async(std::launch::async, [&] {
      for (int n = 0; n < 50; ++n) {
        if (!RestoreFence::Read(&fence, std::chrono::duration_cast<milliseconds>(kBound))
                 .entered()) {
          return false;
        }
      }
      return true;
    }));
  }
  for (auto& restorer : restorers) restorer.join();
  for (auto& read : reads) EXPECT_TRUE(read.get());
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(most_inside.load(), 1);
}

}  // namespace
}  // namespace orva_host
