#include "host/auth/device_cookies.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(DeviceCookies, OnlyThisProcessesCookieOfThatUserCounts) {
  DeviceCookies cookies;
  const std::string alice = cookies.Issue("alice");
  EXPECT_TRUE(cookies.Valid(alice, "alice"));
  EXPECT_FALSE(cookies.Valid(alice, "bob"));
  EXPECT_NE(cookies.Issue("alice"), alice) << "each login gets a cookie of its own";
  std::string forged = alice;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_FALSE(cookies.Valid(forged, "alice"));
  for (const char* bad : {"", ".", "616c696365..", "616c696365.00.00", "x.y.z"}) {
    EXPECT_FALSE(cookies.Valid(bad, "alice")) << bad;
  }
  // Another process (a restart) knows none of them.
  EXPECT_FALSE(DeviceCookies().Valid(alice, "alice"));
  const std::string header = cookies.SetCookieHeader("alice");
  EXPECT_EQ(header.rfind("orva_device=", 0), 0u);
  EXPECT_NE(header.find("; Path=/login;"), std::string::npos);
  EXPECT_NE(header.find("HttpOnly; SameSite=Strict"), std::string::npos);
}

}  // namespace
}  // namespace orva_host
