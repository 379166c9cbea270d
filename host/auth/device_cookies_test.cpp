/*
 * Checks device cookies from issue to expiry: who they count for, what makes them invalid, and how
 * key and clock decide. The first test uses a random key and the real clock, the second a fixed
 * key and a clock it sets itself, so that ages are exact to the second.
 */
#include "host/auth/device_cookies.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(DeviceCookies, OnlyACookieOfThisKeyForThatUserCounts) {
  DeviceCookies cookies;
  const std::string alice = cookies.Issue("alice");
  std::string id;
  EXPECT_TRUE(cookies.Valid(alice, "alice", &id));
  // 16 random bytes in hex.
  EXPECT_EQ(id.size(), 32u) << "its nonce names it";
  std::string other_id;
  EXPECT_TRUE(cookies.Valid(cookies.Issue("alice"), "alice", &other_id));
  EXPECT_NE(id, other_id);
  EXPECT_FALSE(cookies.Valid(alice, "bob"));
  EXPECT_NE(cookies.Issue("alice"), alice) << "each login gets a cookie of its own";
  std::string forged = alice;
  // Puts another hex digit in place of the last one, so that the MAC keeps its form but is wrong.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(cookies.Valid(forged, "alice"));
  // 616c696365 is "alice" in hex: those values name the right user, and fail for want of a time or
  // for a wrong MAC.
  for (const char* bad : {"", ".", "616c696365..", "616c696365.00.00", "x.y.z",
                          "616c696365.1.00.00"}) {
    EXPECT_FALSE(cookies.Valid(bad, "alice")) << bad;
  }
  // A fresh random key knows none of them.
  EXPECT_FALSE(DeviceCookies().Valid(alice, "alice"));
  const std::string header = cookies.SetCookieHeader("alice");
  // With a start position of 0, rfind() matches only at the beginning.
  EXPECT_EQ(header.rfind("orva_device=", 0), 0u);
  EXPECT_NE(header.find("; Path=/login;"), std::string::npos);
  EXPECT_NE(header.find("HttpOnly; SameSite=Strict"), std::string::npos);
}

// The host's key, kept across a restart, keeps a browser's cookie good for
// its 30 days, and not a second longer.
TEST(DeviceCookies, TheHostsKeyKeepsACookieGoodForItsAgeOnly) {
  time_t now = 1798000000;
  // Captures by reference: setting `now` moves the time for each object made with this clock.
  const auto clock = [&now] { return now; };
  const std::string key(64, 'a');
  const std::string cookie = DeviceCookies(key, clock).Issue("alice");
  const struct {
    const char* name;
    time_t at;
    bool valid;
  } kCases[] = {
      {"at once", 1798000000, true},
      {"after a restart, 30 days on", 1798000000 + DeviceCookies::kMaxAgeSeconds, true},
      {"a second too old", 1798000000 + DeviceCookies::kMaxAgeSeconds + 1, false},
      {"the clock set back a minute", 1798000000 - 60, true},
      {"issued in the clock's future", 1798000000 - 3600, false},
  };
  for (const auto& c : kCases) {
    now = c.at;
    // A new object for each case stands for a restarted host; it shares only the key with the one
    // that issued the cookie.
    EXPECT_EQ(DeviceCookies(key, clock).Valid(cookie, "alice"), c.valid) << c.name;
  }
  // Back to the time of issue, so that the key is the only reason left for a refusal.
  now = 1798000000;
  EXPECT_FALSE(DeviceCookies(std::string(64, 'b'), clock).Valid(cookie, "alice"))
      << "a new key ends every cookie";
}

}  // namespace
}  // namespace orva_host
