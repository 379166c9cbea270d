#include "host/auth/login_throttle.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(LoginThrottle, BacksOffPerAddressAndForgivesOnSuccess) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  for (int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_FALSE(throttle.Refused("10.0.0.1"));
    throttle.Failed("10.0.0.1");
  }
  EXPECT_FALSE(throttle.Refused("10.0.0.1"));
  EXPECT_TRUE(throttle.NoneBlocked());
  throttle.Failed("10.0.0.1");  // the kFreeFailures-th: 1 s wait
  EXPECT_FALSE(throttle.NoneBlocked());
  EXPECT_TRUE(throttle.Refused("10.0.0.1"));
  EXPECT_FALSE(throttle.Refused("10.0.0.2"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(throttle.Refused("10.0.0.1"));
  throttle.Failed("10.0.0.1");  // 2 s wait
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.Refused("10.0.0.1"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(throttle.Refused("10.0.0.1"));

  // Waits double up to the cap.
  for (int i = 0; i < 20; ++i) throttle.Failed("10.0.0.1");
  now += LoginThrottle::kMaxBackoff - std::chrono::seconds(1);
  EXPECT_TRUE(throttle.Refused("10.0.0.1"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(throttle.Refused("10.0.0.1"));

  throttle.Succeeded("10.0.0.1");
  throttle.Failed("10.0.0.1");
  EXPECT_FALSE(throttle.Refused("10.0.0.1"));
}

TEST(LoginThrottle, GlobalCapStopsSpreadGuessing) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  for (int i = 0; i <= LoginThrottle::kGlobalFailuresPerMinute; ++i) {
    throttle.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  EXPECT_TRUE(throttle.Refused("192.168.0.9"));
  now += std::chrono::minutes(1);
  EXPECT_FALSE(throttle.Refused("192.168.0.9"));
}

TEST(LoginThrottle, ASecondKeyBacksOffOnItsOwnAndCountsOnceTowardsTheCap) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  // Wrong passwords for one user, each from an address of its own.
  for (int i = 0; i < LoginThrottle::kGlobalFailuresPerMinute; ++i) {
    const std::string address = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    EXPECT_FALSE(throttle.Refused(address));
    throttle.Failed(address);
    throttle.AlsoFailed("user alice");
  }
  EXPECT_TRUE(throttle.Refused("user alice"));
  EXPECT_FALSE(throttle.Refused("user bob"));
  EXPECT_FALSE(throttle.Refused("192.168.0.9")) << "the global cap counted an attempt twice";
  throttle.Succeeded("user alice");
  EXPECT_FALSE(throttle.Refused("user alice"));
}

TEST(LoginThrottle, AddressKeysGroupAnIpv6HostByItsPrefix) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:db8:1:2:aaaa::1", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
      {"::1", "0000:0000:0000:0000::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginThrottle::AddressKey(boost::asio::ip::make_address(c.address)), c.key)
        << c.address;
  }
}

}  // namespace
}  // namespace orva_host
