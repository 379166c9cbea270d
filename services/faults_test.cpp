// etc/faults.conf turns each operation into its failure result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

struct FailCase {
  const char* line;
  std::function<bool()> call_fails;  // true when the call gives its failure result
};

TEST(FaultsTest, FailMakesEachOperationFailWithTheInjectedError) {
  TestRoot root;
  SSH_SERVICE_CONF conf = {2222, 0, 0};
  const FailCase kCases[] = {
      {"OLIBServiceIsEnabled fail", [] { return OLIBServiceIsEnabled("ssh-shell") < 0; }},
      {"OLIBServiceStart:ssh-shell fail", [] { return OLIBServiceStart("ssh-shell", 0) != 0; }},
      {"OLIBServiceStop fail", [] { return OLIBServiceStop("ssh-shell", 0) != 0; }},
      {"OLIBServiceRestart:ssh-shell fail", [] { return OLIBServiceRestart("ssh-shell") < 0; }},
      {"ORVAServiceStatusGet:4 fail", [] { return ORVAServiceStatusGet(SERVICE_TELNET) < 0; }},
      {"ORVAServiceActionSet:4 fail", [] { return ORVAServiceActionSet(SERVICE_TELNET, 0) != 0; }},
      {"ORVAServiceSSHConfGet fail",
       [] {
         SSH_SERVICE_CONF c = {};
         return ORVAServiceSSHConfGet(&c) < 0;
       }},
      {"ORVAServiceSSHConfSet fail", [&conf] { return ORVAServiceSSHConfSet(&conf) < 0; }},
      {"ORVAFwRuleHup fail", [] { return ORVAFwRuleHup() < 0; }},
      {"WebUtils::IsPortConflict fail", [] { return WebUtils::IsPortConflict("ssh", 2, 2) != 0; }},
      {"WebUtils::IsPortConflict:ssh fail",
       [] { return WebUtils::IsPortConflict("ssh", 2, 2) != 0; }},
      {"ORVAPortRegistrySet fail", [] { return ORVAPortRegistrySet("webapi", 8080) < 0; }},
      {"ORVALogSet1 fail",
       [] {
         ORVALogSet1(2, 1, 0x11B00100, "", "", "", "");
         return OLIBCErrGet() == OLIBC_ERR_INJECTED;
       }},
  };
  const std::string sshd_config = root.Read("etc/ssh/sshd_config");
  for (const FailCase& c : kCases) {
    root.Write("etc/faults.conf", std::string("# test switch\n") + c.line + "\n");
    EXPECT_TRUE(c.call_fails()) << c.line;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INJECTED) << c.line;
  }
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), sshd_config);
  unlink(root.Path("etc/faults.conf").c_str());
  EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1) << "the switches changed nothing";
  std::vector<ORVALogEvent> events;
  EXPECT_EQ(ORVALogRecent(10, &events), 0);
  EXPECT_TRUE(events.empty());
}

TEST(FaultsTest, NoEffectAcceptsActionsWithoutTakingEffect) {
  TestRoot root;
  root.Write("etc/faults.conf",
             "OLIBServiceStart:ssh-shell noeffect\n"
             "OLIBServiceStop noeffect\n"
             "ORVAServiceActionSet:4 noeffect   # telnet\n"
             "OLIBServiceRestart noeffect\n"
             "ORVAServiceSSHConfSet noeffect\n");
  const std::string sshd_config = root.Read("etc/ssh/sshd_config");
  EXPECT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1);
  EXPECT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  EXPECT_EQ(OLIBServiceRestart("sftp"), 0);
  EXPECT_NE(root.Read("var/lib/services/sftp.state").find("restart_count=\"0\""),
            std::string::npos);
  SSH_SERVICE_CONF conf = {2222, 0, 0};
  EXPECT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), sshd_config);

  // The argument narrows a switch: rsyncd starts for real.
  EXPECT_EQ(OLIBServiceStart("rsyncd", 0), 0);
  EXPECT_EQ(OLIBServiceIsEnabled("rsyncd"), 1);
}

TEST(FaultsTest, SwitchesFollowTheFileAndAbsenceMeansOff) {
  TestRoot root;
  root.Write("etc/faults.conf", "ORVAFwRuleHup fail\n");
  EXPECT_LT(ORVAFwRuleHup(), 0);
  root.Write("etc/faults.conf", "ORVAFwRuleHup   nonsense\nnot a line at all\n");
  EXPECT_EQ(ORVAFwRuleHup(), 0);
  root.Write("etc/faults.conf", "ORVAFwRuleHup fail\n");
  EXPECT_LT(ORVAFwRuleHup(), 0);
  unlink(root.Path("etc/faults.conf").c_str());
  EXPECT_EQ(ORVAFwRuleHup(), 0);
}

}  // namespace
}  // namespace orva
