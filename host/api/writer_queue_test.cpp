/*
 * Exercises WriterQueue on real WorkerPool threads: order and exclusion of tasks, refusal when
 * full or stopped, and the fence between restores and reads. Promises hold a task at a known
 * point, so the checks made meanwhile don't depend on timing. Each test stops its pool and joins
 * it before the queue and the captured locals go away, since the tasks refer to them.
 */
#include "host/api/writer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace orva_host {
namespace {

constexpr auto kBound = std::chrono::seconds(30);  // only reached on a fault

TEST(WriterQueueTest, RunsTasksOneAtATimeInOrderOnThePool) {
  WorkerPool pool(4, 64);
  WriterQueue queue(&pool, 64);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<bool> always_on_writer{true};
  for (int n = 0; n < 40; ++n) {
    ASSERT_TRUE(queue.Post([&, n] {
      // `inside` counts the tasks in progress; two running together would raise it to 2 and be
      // kept in `most_inside`.
      most_inside = std::max(most_inside.load(), ++inside);
      if (!queue.OnWriter()) always_on_writer = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
      }
      --inside;
    }));
  }
  // Set by the inner Run(), which has to finish inside the outer task; queued behind that task
  // instead, it would wait for itself.
  bool ran_inline = false;
  // Run() waits for the tasks before it; from a task it runs at once.
  ASSERT_TRUE(queue.Run([&] { ASSERT_TRUE(queue.Run([&] { ran_inline = queue.OnWriter(); })); }));
  EXPECT_TRUE(ran_inline);
  EXPECT_FALSE(queue.OnWriter());
  std::vector<int> expected;
  for (int n = 0; n < 40; ++n) expected.push_back(n);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_TRUE(always_on_writer.load());
  pool.Stop();
  EXPECT_TRUE(pool.JoinFor(kBound));
}

TEST(WriterQueueTest, AFullQueueOrAStoppedPoolRefusesAtOnce) {
  WorkerPool pool(2, 8);
  WriterQueue queue(&pool, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(queue.Post([&] {
    started.set_value();
    // Bounded, so that the pool thread comes back even when the test never releases it.
    released.wait_for(kBound);
  }));
  // Once the first task runs it isn't one of the two that may wait: the next two posts fit and the
  // third is refused.
  started.get_future().wait();
  std::atomic<int> ran{0};
  EXPECT_TRUE(queue.Post([&] { ++ran; }));
  EXPECT_TRUE(queue.Post([&] { ++ran; }));
  EXPECT_FALSE(queue.Post([&] { ran += 100; }));
  release.set_value();
  // Refused while the two still wait; then it runs behind them.
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  bool after = false;
  while (!after && std::chrono::steady_clock::now() < give_up) after = queue.Run([] {});
  ASSERT_TRUE(after);
  // The empty task ran behind both waiting ones, so the count is 2; the refused task would have
  // added 100.
  EXPECT_EQ(ran.load(), 2);
  // Once the pool has stopped, nothing is taken.
  pool.Stop();
  EXPECT_TRUE(pool.JoinFor(kBound));
  EXPECT_FALSE(queue.Post([&] { ran += 100; }));
  EXPECT_FALSE(queue.Run([&] { ran += 100; }));
  EXPECT_EQ(ran.load(), 2);
}

TEST(WriterQueueTest, ARestoreKeepsReadsOutUntilItEnds) {
  WorkerPool pool(1, 8);
  WriterQueue queue(&pool, 8);
  std::promise<void> restoring;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(queue.Post([&] {
    const WriterQueue::RestoreScope restore(&queue);
    restoring.set_value();
    released.wait_for(kBound);
  }));
  restoring.get_future().wait();
  // The restore is held on the pool's only thread, so these reads are made on the test's own.
  EXPECT_FALSE(WriterQueue::ReadScope(&queue).owns_lock());
  EXPECT_FALSE(WriterQueue::ReadScope(&queue, std::chrono::milliseconds(20)).owns_lock());
  // A reader already waiting gets in as soon as the restore ends.
  auto waiting = std::async(std::launch::async, [&] {
    // The temporary scope ends with this statement, so the reader holds nothing afterwards.
    return WriterQueue::ReadScope(&queue, kBound).owns_lock();
  });
  release.set_value();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(WriterQueue::ReadScope(&queue).owns_lock());
  // Reads hold it together.
  const WriterQueue::ReadScope one(&queue);
  const WriterQueue::ReadScope two(&queue);
  EXPECT_TRUE(one.owns_lock() && two.owns_lock());
  EXPECT_TRUE(WriterQueue::ReadScope(nullptr).owns_lock());  // no queue, no restore
  pool.Stop();
  EXPECT_TRUE(pool.JoinFor(kBound));
}

}  // namespace
}  // namespace orva_host
