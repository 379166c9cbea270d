// The product's SSH drop-in through the library on a temporary root, with
// the installed sshd deciding what takes effect.
#include "services/ssh/policy_dropin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "services/sshd_config.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr char kSshdConfig[] = "etc/ssh/sshd_config";
constexpr char kDropIn[] = "etc/ssh/sshd_config.d/00-orva-policy.conf";
constexpr char kModernCiphers[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

ORVASshdPolicy Policy(const char* profile, std::vector<ORVASshdOption> settings) {
  ORVASshdPolicy p;
  p.profile = profile;
  p.settings = std::move(settings);
  return p;
}

std::string Effective(const char* keyword) {
  std::vector<ORVASshdOption> view;
  EXPECT_EQ(ORVASshdEffectiveGet(&view), 0);
  for (const auto& o : view) {
    if (o.keyword == keyword) return o.value;
  }
  return "";
}

class PolicyDropInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SshdShowsConfigurations(root_, &why)) GTEST_SKIP() << why;
    // As Debian ships it: the drop-ins first, and the first value wins.
    root_.Write(kSshdConfig, Included() + "Port 22\nMaxAuthTries 5\n");
  }
  std::string Included() const {
    return "Include " + root_.Path("etc/ssh/sshd_config.d/*.conf") + "\n";
  }
  TestRoot root_;
};

TEST(CiphersNarrowedTest, TheOptionKeepsTheAcceleratedCiphersAProfileAllows) {
  const struct {
    const char* list;
    bool aes_only;
    std::string want;
  } kCases[] = {
      {kModernCiphers, false, kModernCiphers},
      {kModernCiphers, true,
       "aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr"},
      {"-3des-cbc,aes*-cbc", true, kAesCipherList},
      {"-aes192-ctr", true, "aes128-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com", true, "chacha20-poly1305@openssh.com"},  // nothing to keep
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ORVASshdCiphersNarrowed(c.list, c.aes_only), c.want) << c.list;
  }
  EXPECT_TRUE(IsAesCipherSet(ORVASshdCiphersNarrowed(kModernCiphers, true)));
}

TEST_F(PolicyDropInTest, TheDropInTakesEffectAndReadsBack) {
  const ORVASshdPolicy policy =
      Policy("modern", {{"Ciphers", kModernCiphers}, {"MACs", "-hmac-sha1*,umac-64*"},
                        {"MaxAuthTries", "4"}});
  std::string not_effective = "x";
  ASSERT_EQ(ORVASshdPolicySet(policy, &not_effective), 0) << OLIBCErrGet();
  EXPECT_EQ(not_effective, "");
  EXPECT_EQ(Effective("ciphers"), kModernCiphers);
  EXPECT_EQ(Effective("maxauthtries"), "4");
  EXPECT_EQ(Effective("macs").find("sha1"), std::string::npos);
  ORVASshdPolicy read;
  ASSERT_EQ(ORVASshdPolicyGet(&read), 0);
  EXPECT_EQ(read.profile, "modern");
  ASSERT_EQ(read.settings.size(), 3u);
  EXPECT_EQ(read.settings[0].value, kModernCiphers);
  // An empty profile removes it: the administrator's own line is back.
  ASSERT_EQ(ORVASshdPolicySet(ORVASshdPolicy(), nullptr), 0);
  EXPECT_EQ(Effective("maxauthtries"), "5");
  ASSERT_EQ(ORVASshdPolicyGet(&read), 0);
  EXPECT_EQ(read.profile, "");
}

// Where the drop-in would not decide, nothing of it stays and the answer
// says what is in the way.
TEST_F(PolicyDropInTest, ADropInThatWouldNotWinIsRefused) {
  const ORVASshdPolicy policy = Policy("cis", {{"MaxAuthTries", "4"}, {"LoginGraceTime", "60"}});
  const struct {
    std::string config;
    const char* earlier_dropin;  // another file in the directory, or null
    const char* blocking;
  } kCases[] = {
      {"Port 22\n", nullptr, "Include"},
      {"MaxAuthTries 6\n" + Included(), nullptr, "MaxAuthTries"},
      {Included(), "LoginGraceTime 30\n", "LoginGraceTime"},
      // sshd -T shows no Match block, but it decides for its connections.
      {Included() + "Match User alice\n  MaxAuthTries 6\n", nullptr, "MaxAuthTries"},
      {Included(), "Match Address 192.0.2.0/24\n  MaxAuthTries 10\n", "MaxAuthTries"},
  };
  for (const auto& c : kCases) {
    root_.Write(kSshdConfig, c.config);
    mkdir(root_.Path("etc/ssh/sshd_config.d").c_str(), 0755);
    if (c.earlier_dropin != nullptr) root_.Write("etc/ssh/sshd_config.d/00-admin.conf", c.earlier_dropin);
    std::string not_effective;
    EXPECT_LT(ORVASshdPolicySet(policy, &not_effective), 0) << c.config;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NOT_EFFECTIVE) << c.config;
    EXPECT_EQ(not_effective, c.blocking);
    EXPECT_EQ(access(root_.Path(kDropIn).c_str(), F_OK), -1) << c.config;
    unlink(root_.Path("etc/ssh/sshd_config.d/00-admin.conf").c_str());
  }
}

// The refusal reaches the C boundary from the line that decided it (sshd's
// check), not from the function that put the old drop-in back after it.
TEST_F(PolicyDropInTest, ARefusalNamesWhereItWasDecided) {
  ASSERT_EQ(ORVASshdPolicySet(Policy("cis", {{"MaxAuthTries", "4"}}), nullptr), 0);
  LogCapture log;
  EXPECT_LT(ORVASshdPolicySet(Policy("cis", {{"MaxAuthTries", "many"}}), nullptr), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED);
  EXPECT_STREQ(OLIBCErrorGetFile(), "sshd_check.cpp");
  EXPECT_EQ(log.Count("sshd refuses"), 1);
  EXPECT_EQ(log.Count("MaxAuthTries"), 1);  // sshd's own reason
}

TEST_F(PolicyDropInTest, ASettingTheDaemonRefusesLeavesTheOldDropIn) {
  ASSERT_EQ(ORVASshdPolicySet(Policy("cis", {{"MaxAuthTries", "4"}}), nullptr), 0);
  const std::string before = root_.Read(kDropIn);
  EXPECT_LT(ORVASshdPolicySet(Policy("cis", {{"MaxAuthTries", "many"}}), nullptr), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED);
  EXPECT_EQ(root_.Read(kDropIn), before);
  for (const ORVASshdOption& bad : std::vector<ORVASshdOption>{
           {"MaxAuthTries", "4\nPermitRootLogin yes"}, {"Max Auth", "4"}, {"Banner", "\"x\""}}) {
    EXPECT_LT(ORVASshdPolicySet(Policy("cis", {bad}), nullptr), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(root_.Read(kDropIn), before);
}

// The terminal settings' cipher-only option under a profile with a cipher
// list: the drop-in narrows its list, so that the daemon's ciphers are the
// accelerated set exactly when the option says so, both ways round.
TEST_F(PolicyDropInTest, TheCipherOptionNarrowsTheProfilesCipherList) {
  for (const char* list : {kModernCiphers, "-3des-cbc,aes*-cbc"}) {
    SSH_SERVICE_CONF conf = {};
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    ASSERT_EQ(ORVASshdPolicySet(Policy("p", {{"Ciphers", list}}), nullptr), 0);
    conf.hw_acc_cipher_only = 1;
    ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0) << OLIBCErrGet();
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.hw_acc_cipher_only, 1);
    EXPECT_TRUE(IsAesCipherSet(Effective("ciphers"))) << Effective("ciphers");
    // A profile chosen while the option is on starts narrowed.
    ASSERT_EQ(ORVASshdPolicySet(Policy("q", {{"Ciphers", list}, {"MaxAuthTries", "3"}}), nullptr), 0);
    EXPECT_TRUE(IsAesCipherSet(Effective("ciphers")));
    conf.hw_acc_cipher_only = 0;
    ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0) << OLIBCErrGet();
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.hw_acc_cipher_only, 0);
    EXPECT_FALSE(IsAesCipherSet(Effective("ciphers")));
    EXPECT_NE(Effective("ciphers").find("chacha20"), std::string::npos);
  }
}

TEST(PolicyDropInTextTest, IncludeMatchingFollowsTheDaemonsRules) {
  const ORVASshdPolicy policy = Policy("cis", {{"MaxAuthTries", "4"}});
  const std::string path = "/etc/ssh/sshd_config.d/00-orva-policy.conf";
  const struct {
    const char* config;
    bool first;
  } kCases[] = {
      {"Include /etc/ssh/sshd_config.d/*.conf\nMaxAuthTries 6\n", true},
      {"Include sshd_config.d/*.conf\n", true},                  // relative to /etc/ssh
      {"include \"/etc/ssh/sshd_config.d/*.conf\"\n", true},
      {"Include /etc/ssh/other.d/*.conf\n", false},
      {"Match User x\nInclude /etc/ssh/sshd_config.d/*.conf\n", false},  // only for some
      {"maxauthtries=6\nInclude /etc/ssh/sshd_config.d/*.conf\n", false},
      {"# MaxAuthTries 6\nInclude /etc/ssh/sshd_config.d/*\n", true},
  };
  for (const auto& c : kCases) {
    std::string blocking;
    EXPECT_EQ(PolicyIncludedFirst(c.config, path, policy, &blocking), c.first) << c.config;
  }
}

}  // namespace
}  // namespace orva
