/*
 * Checks what a freshly seeded root contains, that seeding again keeps existing files, and how the
 * current root is chosen. The tests work on a temporary root and go through the exported
 * functions, comparing their answers with the files below that root. Choosing the root from the
 * environment needs a process that has not set one, so that test executes its own binary again and
 * judges it by its exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/run_command.h"
#include "services/sshd_check.h"
#include "services/test_root.h"

namespace orva {
namespace {

TEST(SeedTest, FreshRootHasTheDefaults) {
  TestRoot root;
  EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1);
  EXPECT_EQ(OLIBServiceIsEnabled("sftp"), 1);
  EXPECT_EQ(OLIBServiceIsEnabled("rsyncd"), 0);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  OrvaConf conf;
  EXPECT_STREQ(conf.Def("supportssh", ""), "yes");
  SSH_SERVICE_CONF ssh = {};
  ASSERT_EQ(ORVAServiceSSHConfGet(&ssh), 0);
  EXPECT_EQ(ssh.port, 22u);
  EXPECT_EQ(ssh.hw_acc_cipher_only, 0);
  // With the SSH services on and Port 22 in the configuration, the seeded rules must already open
  // that port.
  EXPECT_NE(root.Read("etc/firewall/rules.nft").find("tcp dport 22 accept"), std::string::npos);
  std::vector<ORVALogEvent> events;
  EXPECT_EQ(ORVALogRecent(10, &events), 0);
  EXPECT_TRUE(events.empty());
  struct stat st;
  ASSERT_EQ(stat(root.Path("var/lib/webapi").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The seeded file is put through the sshd check only on machines where an sshd is found.
  if (!FindExecutable("/usr/sbin/sshd", "sshd").empty()) {
    EXPECT_TRUE(CheckSshdConfig(root.dir(), root.Path("etc/ssh/sshd_config")).ok());
  }
}

TEST(SeedTest, SeedingAgainOverwritesNothing) {
  TestRoot root;
  root.Write("etc/system.conf", "supportssh=\"no\"\n");
  root.Write("etc/ssh/sshd_config", "Port 2022\n");
  // Two files are edited and one is removed, so the second seeding meets both existing and missing
  // files.
  unlink(root.Path("var/lib/services/rsyncd.state").c_str());
  ASSERT_EQ(ORVAPlatformSeedRoot(root.dir().c_str()), 0);
  EXPECT_EQ(root.Read("etc/system.conf"), "supportssh=\"no\"\n");
  EXPECT_EQ(root.Read("etc/ssh/sshd_config"), "Port 2022\n");
  EXPECT_EQ(OLIBServiceIsEnabled("rsyncd"), 0) << "a missing file is recreated";
  EXPECT_EQ(root.TempFiles("etc"), 0);
}

TEST(RootTest, SetRootNeedsAnExistingDirectory) {
  TestRoot root;
  EXPECT_LT(ORVAPlatformSetRoot((root.dir() + "/nonexistent").c_str()), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NO_ROOT);
  // A path that exists but is a regular file is refused like a missing one.
  EXPECT_LT(ORVAPlatformSetRoot(root.Path("etc/system.conf").c_str()), 0);
  EXPECT_LT(ORVAPlatformSetRoot(nullptr), 0);
  EXPECT_EQ(std::string(ORVAPlatformRoot()), root.dir()) << "a failed call keeps the root";
}

}  // namespace
}  // namespace orva

namespace orva {
namespace {

// The checks of the re-run process, which has set no root: "with" the
// root named by ORVA_ROOT, or "without" any.
void CheckEnvironmentRoot(const std::string& mode) {
  if (mode == "with") {
    EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1);
    EXPECT_STREQ(ORVAPlatformRoot(), getenv("ORVA_ROOT"));
    return;
  }
  EXPECT_STREQ(ORVAPlatformRoot(), "");
  EXPECT_LT(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NO_ROOT);
  SSH_SERVICE_CONF conf = {};
  EXPECT_LT(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NO_ROOT);
  // Without a root the port check must not answer 0.
  EXPECT_NE(WebUtils::IsPortConflict("ssh", 2222, 2222), 0);
  OrvaConf reader;
  EXPECT_STREQ(reader.Def("supportssh", "dflt"), "dflt");
}

// Runs this test again in a fresh process (no root set) with ORVA_ROOT as
// given (null: unset); its exit code.
int RunEnvChild(const char* orva_root, const char* mode) {
  pid_t pid = fork();
  if (pid == 0) {
    // Both strings must live until execve, since envp points into them.
    std::string root_var = orva_root != nullptr ? std::string("ORVA_ROOT=") + orva_root : "";
    std::string mode_var = std::string("ORVA_ROOT_TEST_MODE=") + mode;
    char filter[] = "--gtest_filter=RootTest.EnvironmentNamesTheRootWhenNoneIsSet";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
    // The mode comes first: with no root the second slot is null and ends the array early.
    char* envp[] = {const_cast<char*>(mode_var.c_str()),
                    orva_root != nullptr ? const_cast<char*>(root_var.c_str()) : nullptr, nullptr};
    // The exec discards the root this process has set, which a bare fork would have kept.
    execve(argv[0], argv, envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RootTest, EnvironmentNamesTheRootWhenNoneIsSet) {
  // In the child this returns before a TestRoot could set a root and before another child is
  // started.
  if (const char* mode = getenv("ORVA_ROOT_TEST_MODE")) return CheckEnvironmentRoot(mode);
  TestRoot root;
  // A leftover temporary file, planted to be removed by the child when it first uses the root.
  root.Write("etc/ssh/.sshd_config.tmp.Zz9Yy8", "Port 2");
  EXPECT_EQ(RunEnvChild(root.dir().c_str(), "with"), 0);
  EXPECT_EQ(root.TempFiles("etc/ssh"), 0) << "the first use cleans the root";
  EXPECT_EQ(RunEnvChild(nullptr, "without"), 0);
}

}  // namespace
}  // namespace orva
