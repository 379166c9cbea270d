/*
 * Moves a fake clock by hand, which the throttle reads through a lambda, to check the per-address
 * backoff and the cap across addresses without sleeping.
 */
#include "host/login_throttle.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(LoginThrottle, BacksOffPerAddressAndForgivesOnSuccess) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_TRUE(throttle.Allowed("10.0.0.1"));
    throttle.Failed("10.0.0.1");
  }
  EXPECT_TRUE(throttle.Allowed("10.0.0.1"));
  EXPECT_TRUE(throttle.NoneBlocked());
  throttle.Failed("10.0.0.1");  // the kFreeFailures-th: 1 s wait
  EXPECT_FALSE(throttle.NoneBlocked());
  EXPECT_FALSE(throttle.Allowed("10.0.0.1"));
  EXPECT_TRUE(throttle.Allowed("10.0.0.2"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.Allowed("10.0.0.1"));
  throttle.Failed("10.0.0.1");  // 2 s wait
  now += std::chrono::seconds(1);
  EXPECT_FALSE(throttle.Allowed("10.0.0.1"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.Allowed("10.0.0.1"));

  // Waits double up to the cap.
  for (int i = 0; i < 20; ++i) throttle.Failed("10.0.0.1");
  // Twenty more failures make 26 in a row: the shift stops at 6 and 64 s is cut to 60, so 59 s is
  // still too early.
  now += LoginThrottle::kMaxBackoff - std::chrono::seconds(1);
  EXPECT_FALSE(throttle.Allowed("10.0.0.1"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.Allowed("10.0.0.1"));

  throttle.Succeeded("10.0.0.1");
  // The erased record starts again at one failure, so this one causes no wait.
  throttle.Failed("10.0.0.1");
  EXPECT_TRUE(throttle.Allowed("10.0.0.1"));
}

TEST(LoginThrottle, GlobalCapStopsSpreadGuessing) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  // Counting from 0 to 100 gives 101 failures, one past the cap, each from a different address so
  // that no backoff of its own starts.
  for (int i = 0; i <= LoginThrottle::kGlobalFailuresPerMinute; ++i) {
    throttle.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  EXPECT_FALSE(throttle.Allowed("192.168.0.9"));
  now += std::chrono::minutes(1);
  EXPECT_TRUE(throttle.Allowed("192.168.0.9"));
}

}  // namespace
}  // namespace orva_host
