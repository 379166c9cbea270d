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

// Password limits are asked before the check: a backed-off pair is refused
// whatever the password; other users from the address, and the user from
// other addresses, still get their checks until their own gentler limits.
TEST(LoginThrottle, PasswordsBackOffPerPairThenPerAddressAndPerUser) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  using Attempt = LoginThrottle::PasswordAttempt;
  const Attempt pair{"10.0.0.1", "alice", false};
  std::chrono::seconds wait;
  for (int i = 0; i < LoginThrottle::kPairFreeFailures; ++i) {
    ASSERT_FALSE(throttle.PasswordRefused(pair, &wait)) << i;
    throttle.PasswordFailed(pair);
  }
  EXPECT_TRUE(throttle.PasswordRefused(pair, &wait));
  EXPECT_EQ(wait, std::chrono::seconds(1));
  EXPECT_FALSE(throttle.PasswordRefused({"10.0.0.1", "bob", false}, &wait));
  EXPECT_FALSE(throttle.PasswordRefused({"10.0.0.2", "alice", false}, &wait));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(throttle.PasswordRefused(pair, &wait));
  throttle.PasswordFailed(pair);
  EXPECT_TRUE(throttle.PasswordRefused(pair, &wait));
  EXPECT_EQ(wait, std::chrono::seconds(2));

  // One address trying many users: its own limit.
  for (int i = 0; i < LoginThrottle::kAddressFreeFailures; ++i) {
    throttle.PasswordFailed({"10.0.0.9", "user" + std::to_string(i), false});
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.0.0.9", "someone-new", false}, &wait));
  // One user from many addresses: the user's limit, which a known device
  // does not feel.
  for (int i = 0; i < LoginThrottle::kUserFreeFailures; ++i) {
    throttle.PasswordFailed({"10.1.0." + std::to_string(i), "carol", false});
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.2.0.1", "carol", false}, &wait));
  EXPECT_FALSE(throttle.PasswordRefused({"10.2.0.1", "carol", true}, &wait));
  // A success from the carol's own browser does not forgive the guesses,
  // but makes its address known: a script there without the cookie is
  // exempt too, for kKnownPairFor.
  throttle.PasswordSucceeded({"10.2.0.1", "carol", true});
  EXPECT_TRUE(throttle.PasswordRefused({"10.2.0.3", "carol", false}, &wait));
  EXPECT_FALSE(throttle.PasswordRefused({"10.2.0.1", "carol", false}, &wait));
  EXPECT_TRUE(throttle.Known({"10.2.0.1", "carol", false}));
  EXPECT_FALSE(throttle.Known({"10.2.0.3", "carol", false}));
  EXPECT_TRUE(throttle.Known({"10.2.0.3", "carol", true}));
  // The known address's own pair limit still holds.
  for (int i = 0; i < LoginThrottle::kPairFreeFailures; ++i) {
    throttle.PasswordFailed({"10.2.0.1", "carol", false});
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.2.0.1", "carol", false}, &wait));
  now += std::chrono::seconds(1);
  for (int i = 0; i < LoginThrottle::kUserFreeFailures; ++i) {
    throttle.PasswordFailed({"10.1.1." + std::to_string(i), "carol", false});
  }
  EXPECT_FALSE(throttle.PasswordRefused({"10.2.0.1", "carol", false}, &wait));
  now += LoginThrottle::kKnownPairFor;
  for (int i = 0; i < LoginThrottle::kUserFreeFailures; ++i) {
    throttle.PasswordFailed({"10.1.2." + std::to_string(i), "carol", false});
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.2.0.1", "carol", false}, &wait))
      << "known no longer";
}

// A device cookie exempts from the per-user limit, not from its own: its
// wrong passwords back off under its id from whatever address, so that a
// stolen cookie buys no more guesses than one address has; another cookie
// of the user, and the right password's success, are untouched by it.
TEST(LoginThrottle, ADeviceCookiesGuessesBackOffUnderItsId) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  using Attempt = LoginThrottle::PasswordAttempt;
  std::chrono::seconds wait;
  for (int i = 0; i < LoginThrottle::kPairFreeFailures; ++i) {
    const Attempt guess("10.7.0." + std::to_string(i), "gina", true, "stolen");
    ASSERT_FALSE(throttle.PasswordRefused(guess, &wait)) << i;
    throttle.PasswordFailed(guess);
  }
  EXPECT_TRUE(throttle.PasswordRefused(Attempt("10.7.1.1", "gina", true, "stolen"), &wait));
  EXPECT_EQ(wait, std::chrono::seconds(1));
  EXPECT_FALSE(throttle.PasswordRefused(Attempt("10.7.1.1", "gina", true, "hers"), &wait));
  now += std::chrono::seconds(1);
  throttle.PasswordSucceeded(Attempt("10.7.1.2", "gina", true, "stolen"));
  EXPECT_FALSE(throttle.PasswordRefused(Attempt("10.7.1.3", "gina", true, "stolen"), &wait));
}

// Past kMaxKnownPairs known pairs the least recently known is forgotten.
TEST(LoginThrottle, KnownPairsAreBoundedLeastRecentFirst) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  for (size_t i = 0; i <= LoginThrottle::kMaxKnownPairs; ++i) {
    throttle.PasswordSucceeded({"10.5.0.1", "u" + std::to_string(i), false});
    now += std::chrono::milliseconds(1);
  }
  std::chrono::seconds wait;
  for (const char* user : {"u0", "u1"}) {
    for (int i = 0; i < LoginThrottle::kUserFreeFailures; ++i) {
      throttle.PasswordFailed({"10.6.0." + std::to_string(i), user, false});
    }
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.5.0.1", "u0", false}, &wait)) << "forgotten";
  EXPECT_FALSE(throttle.PasswordRefused({"10.5.0.1", "u1", false}, &wait)) << "still known";
}

// Spread guesses of many users from many addresses feel no global cap: it
// would refuse every right password unchecked. A token flood's cap does not
// refuse passwords either.
TEST(LoginThrottle, PasswordsHaveNoGlobalCap) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  for (int i = 0; i <= 3 * LoginThrottle::kGlobalFailuresPerMinute; ++i) {
    throttle.PasswordFailed({"10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                             "u" + std::to_string(i), false});
  }
  std::chrono::seconds wait;
  EXPECT_FALSE(throttle.PasswordRefused({"192.168.0.9", "dave", false}, &wait));
  EXPECT_FALSE(throttle.Refused("192.168.0.9"));
  for (int i = 0; i <= LoginThrottle::kGlobalFailuresPerMinute; ++i) {
    throttle.Failed("10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  }
  EXPECT_TRUE(throttle.Refused("192.168.0.9"));
  EXPECT_FALSE(throttle.PasswordRefused({"192.168.0.9", "dave", false}, &wait));
}

// A guesser who first fills the table with recent failures of names that
// are nobody's, from addresses of its own, still meets the per-user limit
// of the user it then guesses: a full table forgets its least recently
// failed records, it never stops counting.
TEST(LoginThrottle, AFullTableStillCountsTheGuessesOfANewUser) {
  LoginThrottle::Clock::time_point now{std::chrono::hours(1)};
  LoginThrottle throttle([&now] { return now; });
  // Three keys an attempt (pair, address, user): the table full and more.
  const int fill = static_cast<int>(LoginThrottle::kMaxTrackedKeys / 3 + 100);
  for (int i = 0; i < fill; ++i) {
    throttle.PasswordFailed({"2001:db8:" + std::to_string(i) + "::/64", "nobody" + std::to_string(i),
                             false});
  }
  now += std::chrono::seconds(1);
  std::chrono::seconds wait;
  for (int i = 0; i < LoginThrottle::kUserFreeFailures; ++i) {
    const LoginThrottle::PasswordAttempt guess{"10.9.0." + std::to_string(i), "erin", false};
    EXPECT_FALSE(throttle.PasswordRefused(guess, &wait)) << i;
    throttle.PasswordFailed(guess);
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.9.1.1", "erin", false}, &wait));
  EXPECT_EQ(wait, std::chrono::seconds(1));
  // The recent guesser's own pair is still refused too.
  for (int i = 0; i < LoginThrottle::kPairFreeFailures; ++i) {
    throttle.PasswordFailed({"10.9.2.1", "frank", false});
  }
  EXPECT_TRUE(throttle.PasswordRefused({"10.9.2.1", "frank", true}, &wait));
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
