// etc/faults.conf turns each operation into its failure result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

struct FailCase {
  const char* line;
  std::function<bool()> call_fails;  // true when the call gives its failure result
};

// A snapshot taken, telnet switched on, the snapshot put back: the restore
// of a change makes several platform calls, each asking for its switch.
// Returns how many times etc/faults.conf was read meanwhile, or -1.
int FaultTableReadsOfARestore() {
  if (ORVAPlatformSnapshot("before") != 0 ||
      ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE) != 0) {
    return -1;
  }
  LogCapture log;
  std::vector<ORVARestoredService> restored;
  if (ORVAPlatformRestore("before", &restored) != 0 || restored.empty()) return -1;
  return log.Count("faults.conf");
}

// A directory in place of etc/faults.conf makes every read of it log one
// line, so the reads can be counted: the table is read once per platform
// and again only on a change, with the root's watch and (in a forked child,
// which has none) by the file's stamp, never on the restore path.
TEST(FaultsTest, TheTableIsReadOnceAndNeverOnTheRestorePath) {
  TestRoot root;
  ASSERT_EQ(mkdir(root.Path("etc/faults.conf").c_str(), 0755), 0);
  {
    LogCapture log;
    EXPECT_EQ(OLIBServiceIsEnabled("telnet"), 0);
    EXPECT_EQ(OLIBServiceIsEnabled("telnet"), 0);
    EXPECT_EQ(log.Count("faults.conf"), 1);
  }
  EXPECT_EQ(FaultTableReadsOfARestore(), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogCapture log;
    const bool read_once = OLIBServiceIsEnabled("telnet") >= 0 &&
                           OLIBServiceIsEnabled("telnet") >= 0 && log.Count("faults.conf") == 1;
    _exit(read_once && FaultTableReadsOfARestore() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "without a watch";

  // A change is seen, with the watch: the file is read again, once.
  ASSERT_EQ(rmdir(root.Path("etc/faults.conf").c_str()), 0);
  root.Write("etc/faults.conf", "OLIBServiceIsEnabled:telnet fail\n");
  EXPECT_LT(OLIBServiceIsEnabled("telnet"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INJECTED);
}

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
