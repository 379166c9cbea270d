/*
 * Checks the pool's limits and its parallelism with tasks that hold their threads until a promise
 * or a shared counter lets them go, so the outcome does not hang on sleeps. The waits are bounded
 * by kBound, so a fault shows as a failed check.
 */
#include "host/api/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace orva_host {
namespace {

constexpr auto kBound = std::chrono::seconds(30);  // only reached on a fault

TEST(WorkerPool, QueueIsBoundedAndQueuedTasksStillRunAfterStop) {
  WorkerPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.TryPost([&] {
    started.set_value();
    released.wait_for(kBound);
    ++ran;
  }));
  // Until the first task has started it still takes one of the two queue places, and the posts
  // below would be refused too early.
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  // The only thread is busy: two tasks may wait, the third is refused.
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  // Adds 100 so that a refused task that ran anyway would spoil the final count of 3.
  EXPECT_FALSE(pool.TryPost([&] { ran += 100; }));

  pool.Stop();
  EXPECT_FALSE(pool.TryPost([&] { ran += 100; }));
  EXPECT_FALSE(pool.JoinFor(std::chrono::milliseconds(0)));  // a task is still running
  release.set_value();
  EXPECT_TRUE(pool.JoinFor(kBound));
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPool, TasksRunOnAllThreadsAtOnce) {
  constexpr int kThreads = 4;
  WorkerPool pool(kThreads, 16);
  std::atomic<int> inside{0};
  std::atomic<int> saw_all{0};
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.TryPost([&] {
      ++inside;
      const auto give_up = std::chrono::steady_clock::now() + kBound;
      // `inside` is never lowered, so once it reaches 4 every task sees 4.
      while (inside.load() < kThreads && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      if (inside.load() == kThreads) ++saw_all;
    }));
  }
  pool.Stop();
  ASSERT_TRUE(pool.JoinFor(kBound));
  EXPECT_EQ(saw_all.load(), kThreads);
}

}  // namespace
}  // namespace orva_host
