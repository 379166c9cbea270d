/*
 * Checks which Host values AllowedHosts takes, first for a host on one address with two extra
 * names, then for a host on all addresses. The table varies port, letter case, final dot and IPv6
 * spelling, and adds foreign names and malformed values.
 */
#include "host/http/allowed_hosts.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(AllowedHosts, NamesOfThisHostOnlyWhateverThePortOrCase) {
  const AllowedHosts hosts("192.0.2.10", {"admin.example", "2001:db8::1"});
  const struct {
    const char* header;
    bool allowed;
  } kCases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]", true},  // the same address written out
      {"192.0.2.10", true},
      {"192.0.2.10:443", true},
      {"admin.example", true},
      {"Admin.Example:8080", true},
      {"[2001:db8::1]:8080", true},
      {"[2001:DB8:0::1]", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"192.0.2.11", false},
      {"127.0.0.2", false},
      {"", false},
      {":8080", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", false},  // an IPv6 address needs its brackets
      {"admin.example:80:80", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(hosts.Allows(c.header), c.allowed) << c.header;
}

TEST(AllowedHosts, AllAddressesMeansLoopbackAndTheMachinesOwn) {
  const AllowedHosts hosts("0.0.0.0", {});
  EXPECT_TRUE(hosts.Allows("127.0.0.1"));
  EXPECT_FALSE(hosts.Allows("0.0.0.0"));  // nobody means this one
  EXPECT_FALSE(hosts.Allows("evil.example"));
}

}  // namespace
}  // namespace orva_host
