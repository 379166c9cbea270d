/*
 * Checks the timing and order of delayed tasks against the real clock, and that destruction runs
 * those left over.
 */
#include "host/api/answer_delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace orva_host {
namespace {

using Clock = AnswerDelay::Clock;

TEST(AnswerDelay, RunsEachTaskAtItsTimeInTimeOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<Clock::duration> late;
  {
    AnswerDelay delay;
    const Clock::time_point start = Clock::now();
    // Given out of order, at 300, 100 and 200 ms, so that insertion order cannot pass for time
    // order.
    for (int i : {3, 1, 2}) {
      const Clock::time_point when = start + std::chrono::milliseconds(100 * i);
      delay.RunAt(when, [&, i, when] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        late.push_back(Clock::now() - when);
      });
    }
    delay.RunAt(start - std::chrono::seconds(1), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(0);  // past: at once, here
    });
    // Waits up to 100 times 20 ms inside the scope: leaving it earlier would let the destructor
    // run tasks before their time and make a lateness negative.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (order.size() == 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (Clock::duration d : late) EXPECT_GE(d, Clock::duration::zero());
}

TEST(AnswerDelay, TheDestructorRunsWhatStillWaits) {
  std::atomic<int> ran{0};
  {
    AnswerDelay delay;
    delay.RunAt(Clock::now() + std::chrono::hours(1), [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace orva_host
