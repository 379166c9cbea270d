// The profiles' tables and their judgement of effective values.
#include "sshpolicy/profiles.h"

#include <gtest/gtest.h>

#include <set>

namespace sshpolicy {
namespace {

// The reference points into the static table and outlives the call. The profile must exist, since
// FindProfile's result is used unchecked; a missing keyword throws and so fails the test.
const Item& ItemOf(const char* profile, const char* keyword) {
  for (const Item& item : FindProfile(profile)->items) {
    if (std::string(item.keyword) == keyword) return item;
  }
  throw std::out_of_range(keyword);
}

// Each row pairs a real table item with one daemon value, so changing a profile's limit can turn a
// row around: 6 for MaxAuthTries fails only while the limit is below it.
TEST(ProfilesTest, JudgesEffectiveValuesItemByItem) {
  const struct {
    const char* profile;
    const char* keyword;
    const char* effective;  // null: sshd prints nothing
    bool pass;
  } kCases[] = {
      {"modern", "Ciphers", "aes256-gcm@openssh.com,aes128-ctr", true},  // narrowed: still within
      {"modern", "Ciphers", "aes128-ctr,aes128-cbc", false},
      {"modern", "Ciphers", nullptr, false},
      {"modern", "RequiredRSASize", "4096", true},
      {"modern", "RequiredRSASize", "2048", false},
      {"compatible", "MACs", "umac-128-etm@openssh.com,hmac-sha2-256", true},
      {"compatible", "MACs", "hmac-sha2-256,hmac-sha1", false},
      {"compatible", "Ciphers", "aes128-ctr,aes256-cbc", false},
      {"cis", "PermitRootLogin", "NO", true},
      {"cis", "PermitRootLogin", "without-password", false},
      {"cis", "MaxAuthTries", "4", true},
      {"cis", "MaxAuthTries", "3", true},
      {"cis", "MaxAuthTries", "6", false},
      {"cis", "ClientAliveInterval", "0", false},  // off is not at most 15
      {"cis", "MaxStartups", "10:30:60", true},
      {"cis", "MaxStartups", "10:30:100", false},
      {"cis", "MaxStartups", "5", false},  // 5:100:5, the rate over 30
      {"cis", "Banner", "none", false},
      {"cis", "Banner", "/etc/issue.net", true},
      {"cis", "LogLevel", "INFO", true},
      {"cis", "LogLevel", "DEBUG3", false},
  };
  for (const auto& c : kCases) {
    // A std::string cannot be made from null, so "" stands in for the failure message; the pointer
    // passed below still tells "prints nothing" from an empty value.
    const std::string effective = c.effective != nullptr ? c.effective : "";
    EXPECT_EQ(Passes(ItemOf(c.profile, c.keyword), c.effective != nullptr ? &effective : nullptr), c.pass)
        << c.profile << " " << c.keyword << " " << effective;
  }
}

TEST(ProfilesTest, EveryProfileAndKeywordOnce) {
  std::set<std::string> names;
  for (const Profile& p : Profiles()) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    std::set<std::string> keywords;
    // Compares in lower case because sshd ignores the case of keywords and takes the first value
    // it reads: a second entry for a keyword would have no effect.
    for (const Item& item : p.items) EXPECT_TRUE(keywords.insert(EffectiveKeyword(item)).second) << item.keyword;
    const ORVASshdPolicy policy = PolicyOf(p);
    // For "off" the policy must not carry the profile's name.
    EXPECT_EQ(policy.profile, p.items.empty() ? "" : p.name);
    EXPECT_EQ(policy.settings.size(), p.items.size());
  }
  EXPECT_EQ(names, (std::set<std::string>{"modern", "compatible", "cis", "off"}));
  // Lookup goes by name and minds letter case; "Modern" is only the title.
  EXPECT_EQ(FindProfile("Modern"), nullptr);
}

}  // namespace
}  // namespace sshpolicy
