#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/orva_services.h"
#include "services/orva_platform_admin.h"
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
  EXPECT_NE(root.Read("etc/firewall/rules.nft").find("tcp dport 22 accept"), std::string::npos);
  std::vector<ORVALogEvent> events;
  EXPECT_EQ(ORVALogRecent(10, &events), 0);
  EXPECT_TRUE(events.empty());
  struct stat st;
  ASSERT_EQ(stat(root.Path("var/lib/webapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (!FindExecutable("/usr/sbin/sshd", "sshd").empty()) {
    EXPECT_TRUE(CheckSshdConfig(root.dir(), root.Path("etc/ssh/sshd_config")));
  }
}

TEST(SeedTest, SeedingAgainOverwritesNothing) {
  TestRoot root;
  root.Write("etc/system.conf", "supportssh=\"no\"\n");
  root.Write("etc/ssh/sshd_config", "Port 2022\n");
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
  EXPECT_LT(ORVAPlatformSetRoot(root.Path("etc/system.conf").c_str()), 0);
  EXPECT_LT(ORVAPlatformSetRoot(nullptr), 0);
  EXPECT_EQ(std::string(ORVAPlatformRoot()), root.dir()) << "a failed call keeps the root";
}

}  // namespace
}  // namespace orva
