// "ORVA.Core.SSHPolicy" over the real platform on a temporary root: the
// drop-in it writes, what the daemon then uses, and its refusals.
#include "sshpolicy/policy_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "sshpolicy/host_keys_handler.h"
#include "sshpolicy/test_machine.h"

namespace sshpolicy {
namespace {

constexpr char kDropIn[] = "etc/ssh/sshd_config.d/00-orva-policy.conf";

Json::Value Params(const char* profile) {
  Json::Value p(Json::objectValue);
  p["profile"] = profile;
  return p;
}

// The result refers into get, which must stay alive while it is used. A name that is not found
// gives a shared null value, so callers can still index it.
const Json::Value& ProfileIn(const Json::Value& get, const std::string& name) {
  for (const Json::Value& p : get["profiles"]) {
    if (p["name"].asString() == name) return p;
  }
  static const Json::Value none;
  return none;
}

// GoogleTest builds a fresh fixture for every test, so each has its own TestMachine object and the
// tests rewrite sshd_config without restoring it.
class PolicyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need not ask whether the
    // machine can be used.
    if (!machine_.unusable().empty()) GTEST_SKIP() << machine_.unusable();
  }
  TestMachine machine_;
};

// Each profile, once set, is what get reports and every one of its items
// passes against the daemon's own view; "off" takes the drop-in away.
TEST_F(PolicyHandlerTest, EverySetProfilePassesEveryItem) {
  // The order matters: off comes last, so the drop-in check has a file from cis to see removed.
  for (const char* name : {"modern", "compatible", "cis", "off"}) {
    TestMachine::Answer set = TestMachine::Call(SshPolicySet, Params(name));
    ASSERT_TRUE(set.success) << name << " " << set.code << " " << set.data.toStyledString();
    TestMachine::Answer get = TestMachine::Call(SshPolicyGet);
    ASSERT_TRUE(get.success);
    EXPECT_EQ(get.data["profile"].asString(), name);
    const Json::Value& profile = ProfileIn(get.data, name);
    // An absent profile would come back as null, whose item loop runs zero times and whose null
    // scores compare equal, so this stops the checks below from passing on nothing.
    ASSERT_TRUE(profile.isObject()) << name;
    EXPECT_TRUE(profile["current"].asBool());
    for (const Json::Value& item : profile["items"]) {
      EXPECT_TRUE(item["pass"].asBool()) << name << " " << item.toStyledString();
    }
    EXPECT_EQ(profile["score"]["passed"], profile["score"]["total"]) << name;
    // Both sides are booleans: the file must exist for the three named profiles and be gone for
    // off.
    EXPECT_EQ(access(machine_.Path(kDropIn).c_str(), F_OK) == 0, std::string(name) != "off");
  }
}

TEST_F(PolicyHandlerTest, TheDefaultsFailModernItemsThatOpenSshAllows) {
  // Nothing has been set yet, so this is the daemon's view of the machine's untouched
  // configuration.
  TestMachine::Answer get = TestMachine::Call(SshPolicyGet);
  ASSERT_TRUE(get.success);
  EXPECT_EQ(get.data["profile"].asString(), "off");
  const Json::Value& modern = ProfileIn(get.data, "modern");
  EXPECT_LT(modern["score"]["passed"].asInt(), modern["score"]["total"].asInt());
  for (const Json::Value& item : modern["items"]) {
    if (item["keyword"].asString() == "KexAlgorithms") {
      EXPECT_FALSE(item["pass"].asBool());
      // Finding this NIST curve in the value shows that the item failed on what the daemon really
      // offers and not on a null.
      EXPECT_NE(item["effective"].asString().find("ecdh-sha2-nistp256"), std::string::npos);
    }
  }
}

TEST_F(PolicyHandlerTest, RefusesWhatCannotTakeEffectOrWouldLockOut) {
  // Kept because the file is rewritten below, and the first rewrite puts one line in front of this
  // text.
  const std::string config = machine_.Read("etc/ssh/sshd_config");
  // Three ways to name no profile: an unknown name, no parameter, and a number instead of a
  // string. All stop before the platform is asked to write.
  EXPECT_EQ(TestMachine::Call(SshPolicySet, Params("strict")).code, SSHPOLICY_ERR_BAD_PARAM);
  EXPECT_EQ(TestMachine::Call(SshPolicySet).code, SSHPOLICY_ERR_BAD_PARAM);
  Json::Value number(Json::objectValue);
  number["profile"] = 1;
  EXPECT_EQ(TestMachine::Call(SshPolicySet, number).code, SSHPOLICY_ERR_BAD_PARAM);

  // The administrator's own line before the Include decides.
  machine_.Write("etc/ssh/sshd_config", "MaxAuthTries 6\n" + config);
  // sshd keeps the first value it reads for a keyword, so the 6 on the first line wins over
  // whatever the included drop-in says.
  TestMachine::Answer cis = TestMachine::Call(SshPolicySet, Params("cis"));
  EXPECT_EQ(cis.code, SSHPOLICY_ERR_NOT_EFFECTIVE);
  EXPECT_EQ(cis.data["not_effective"].asString(), "MaxAuthTries");
  EXPECT_NE(cis.data["reason"].asString().find("MaxAuthTries"), std::string::npos);
  // No Include at all.
  machine_.Write("etc/ssh/sshd_config", "Port 22\nHostKey " + machine_.Path("etc/ssh/ssh_host_ed25519_key") + "\n");
  EXPECT_EQ(TestMachine::Call(SshPolicySet, Params("modern")).data["not_effective"].asString(), "Include");
  // None of the refusals so far may have left a drop-in behind.
  EXPECT_NE(access(machine_.Path(kDropIn).c_str(), F_OK), 0);

  // Only an ECDSA host key: "modern" would leave no key to offer.
  const std::string ecdsa = machine_.Path("etc/ssh/ssh_host_ecdsa_key");
  ASSERT_EQ(system(("ssh-keygen -q -t ecdsa -N '' -f " + ecdsa).c_str()), 0);
  machine_.Write("etc/ssh/sshd_config", machine_.IncludeLine() + "HostKey " + ecdsa + "\n");
  TestMachine::Answer modern = TestMachine::Call(SshPolicySet, Params("modern"));
  EXPECT_EQ(modern.code, SSHPOLICY_ERR_LOCKOUT);
  EXPECT_NE(modern.data["reason"].asString().find("Ed25519"), std::string::npos);
  EXPECT_NE(access(machine_.Path(kDropIn).c_str(), F_OK), 0);
  // The same ECDSA key is enough under compatible, which shows that the refusal depends on the
  // profile and not on the key alone.
  EXPECT_TRUE(TestMachine::Call(SshPolicySet, Params("compatible")).success);
}

// sshd drops a host key below RequiredRSASize or outside HostKeyAlgorithms
// and does not start without one: such a profile is refused and the
// drop-in before it stays.
TEST_F(PolicyHandlerTest, AProfileThatLeavesTheDaemonNoHostKeyIsRefused) {
  const std::string rsa1024 = machine_.Path("etc/ssh/ssh_host_rsa1024_key");
  const std::string rsa3072 = machine_.Path("etc/ssh/ssh_host_rsa3072_key");
  ASSERT_EQ(system(("ssh-keygen -q -t rsa -b 1024 -N '' -f " + rsa1024).c_str()), 0);
  ASSERT_EQ(system(("ssh-keygen -q -t rsa -b 3072 -N '' -f " + rsa3072).c_str()), 0);
  // The two key sizes tell the size limit apart from the algorithm list: compatible and modern
  // refuse 1024 bits and accept 3072 with the same key type.
  const struct {
    const char* host_key;
    const char* profile;
    bool refused;
  } kCases[] = {
      {"ssh_host_rsa1024_key", "cis", false},  // leaves the algorithms alone
      {"ssh_host_rsa1024_key", "compatible", true},
      {"ssh_host_rsa1024_key", "modern", true},
      {"ssh_host_rsa3072_key", "compatible", false},
      {"ssh_host_rsa3072_key", "modern", false},
  };
  for (const auto& c : kCases) {
    // Every case starts from cis, so a refused change has an earlier drop-in to fall back to. From
    // the second case on this runs against the previous case's host key, which works because cis
    // accepts both RSA keys.
    ASSERT_TRUE(TestMachine::Call(SshPolicySet, Params("cis")).success);
    const std::string before = machine_.Read(kDropIn);
    machine_.Write("etc/ssh/sshd_config",
                   machine_.IncludeLine() + "HostKey " + machine_.Path("etc/ssh/") + c.host_key + "\n");
    const TestMachine::Answer set = TestMachine::Call(SshPolicySet, Params(c.profile));
    EXPECT_EQ(set.code, c.refused ? SSHPOLICY_ERR_LOCKOUT : 0) << c.host_key << " " << c.profile;
    if (c.refused) {
      EXPECT_NE(set.data["reason"].asString().find("host keys"), std::string::npos);
      EXPECT_EQ(machine_.Read(kDropIn), before) << c.profile;
    }
    EXPECT_EQ(TestMachine::Call(SshPolicyGet).data["profile"].asString(), c.refused ? "cis" : c.profile);
  }
}

// The terminal settings' cipher-only option under every profile: its
// answer and the daemon's cipher list agree, both ways round.
TEST_F(PolicyHandlerTest, TheCipherOptionStaysTruthfulUnderEveryProfile) {
  for (const char* name : {"modern", "compatible", "cis", "off"}) {
    ASSERT_TRUE(TestMachine::Call(SshPolicySet, Params(name)).success) << name;
    // On first, then off, so the next profile starts with the option off again.
    for (int32_t only : {1, 0}) {
      SSH_SERVICE_CONF conf = {};
      // Read first so that only one field changes and the rest goes back as it was.
      ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
      conf.hw_acc_cipher_only = only;
      ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0) << name << " " << only << " " << OLIBCErrGet();
      ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
      EXPECT_EQ(conf.hw_acc_cipher_only, only) << name;
      std::vector<ORVASshdOption> view;
      ASSERT_EQ(ORVASshdEffectiveGet(&view), 0);
      std::string ciphers;
      for (const auto& o : view) {
        if (o.keyword == "ciphers") ciphers = o.value;
      }
      // Compares two conditions: chacha20 must be missing when the option is 1 and present when it
      // is 0, so a list that never changes fails one of the two rounds.
      EXPECT_EQ(ciphers.find("chacha20") == std::string::npos, only == 1) << name << " " << ciphers;
      // And every item of the profile still passes.
      const TestMachine::Answer get = TestMachine::Call(SshPolicyGet);
      const Json::Value& profile = ProfileIn(get.data, name);
      EXPECT_EQ(profile["score"]["passed"], profile["score"]["total"]) << name << " " << only;
    }
  }
}

// The other way round: with the option on, every profile change keeps
// the daemon on the hardware-accelerated ciphers, and off again undoes it.
TEST_F(PolicyHandlerTest, AProfileChangeKeepsTheCipherOptionAsItIs) {
  const auto ciphers = [] {
    std::vector<ORVASshdOption> view;
    EXPECT_EQ(ORVASshdEffectiveGet(&view), 0);
    for (const auto& o : view) {
      if (o.keyword == "ciphers") return o.value;
    }
    return std::string();
  };
  SSH_SERVICE_CONF conf = {};
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  conf.hw_acc_cipher_only = 1;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0) << OLIBCErrGet();
  // The second modern follows off, so the option must survive the drop-in's profile being taken
  // away and set again.
  for (const char* name : {"modern", "cis", "compatible", "off", "modern"}) {
    ASSERT_TRUE(TestMachine::Call(SshPolicySet, Params(name)).success) << name;
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.hw_acc_cipher_only, 1) << name;
    EXPECT_EQ(ciphers().find("chacha20"), std::string::npos) << name << " " << ciphers();
    const TestMachine::Answer get = TestMachine::Call(SshPolicyGet);
    const Json::Value& profile = ProfileIn(get.data, name);
    EXPECT_EQ(profile["score"]["passed"], profile["score"]["total"]) << name;
  }
  conf.hw_acc_cipher_only = 0;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0) << OLIBCErrGet();
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(conf.hw_acc_cipher_only, 0);
  // Modern is still the profile here, so chacha20 comes back from switching the option off and not
  // from a profile change.
  EXPECT_NE(ciphers().find("chacha20"), std::string::npos) << ciphers();
}

TEST_F(PolicyHandlerTest, HostKeysWithTheirFingerprintsAndKnownHostsLines) {
  Json::Value params(Json::objectValue);
  params["host"] = "appliance.example";
  TestMachine::Answer keys = TestMachine::Call(SshHostKeysGet, params);
  ASSERT_TRUE(keys.success);
  ASSERT_EQ(keys.data["keys"].size(), 1u);
  const Json::Value& key = keys.data["keys"][0];
  EXPECT_EQ(key["type"].asString(), "ssh-ed25519");
  EXPECT_EQ(key["bits"].asInt(), 256);
  FILE* keygen = popen(("ssh-keygen -lf " + machine_.Path("etc/ssh/ssh_host_ed25519_key.pub")).c_str(), "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof(line), keygen), nullptr);
  pclose(keygen);
  // ssh-keygen -l prints the bits, a space and then the fingerprint: "256 SHA256:..." puts the
  // fingerprint at index 4.
  EXPECT_EQ(std::string(line).find(key["fingerprint"].asString()), 4u) << line;
  EXPECT_EQ(key["known_hosts"].asString(), "appliance.example " + key["public_key"].asString());
  // A space would split the host field of a known_hosts line.
  params["host"] = "a b";
  EXPECT_EQ(TestMachine::Call(SshHostKeysGet, params).code, SSHPOLICY_ERR_BAD_PARAM);
}

}  // namespace
}  // namespace sshpolicy
