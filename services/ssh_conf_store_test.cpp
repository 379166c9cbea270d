// ORVAServiceSSHConfGet/Set through the library on a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/run_command.h"
#include "services/sshd_config.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr char kSshdConfig[] = "etc/ssh/sshd_config";

bool HaveSshd() { return !FindExecutable("/usr/sbin/sshd", "sshd").empty(); }

SSH_SERVICE_CONF Conf(uint32_t port, int32_t only) {
  SSH_SERVICE_CONF c = {port, 0, only};
  return c;
}

TEST(SshConfStoreTest, GetReadsPortCipherOptionAndSupportOverride) {
  TestRoot root;
  root.Write(kSshdConfig, std::string("Port 2022\nCiphers ") + kAesCipherList + "\n");
  const struct {
    const char* override_line;
    int32_t support;
  } kCases[] = {{"hw_acc_cipher_support=\"yes\"\n", 1}, {"hw_acc_cipher_support=\"no\"\n", 0}};
  for (const auto& c : kCases) {
    root.Write("etc/system.conf", std::string("supportssh=\"yes\"\n") + c.override_line);
    SSH_SERVICE_CONF conf = {};
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.port, 2022u);
    EXPECT_EQ(conf.hw_acc_cipher_support, c.support);
    EXPECT_EQ(conf.hw_acc_cipher_only, 1);
  }
}

TEST(SshConfStoreTest, GetSeesAnEditMadeOutsideTheLibrary) {
  TestRoot root;
  SSH_SERVICE_CONF conf = {};
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(conf.port, 22u);
  root.Write(kSshdConfig, "Port 23\n");  // same size, edited in place
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(conf.port, 23u);
}

TEST(SshConfStoreTest, GetFailuresLeaveTheRecordAndNameTheCause) {
  TestRoot root;
  const struct {
    const char* content;  // null: no file
    int32_t error;
  } kCases[] = {{nullptr, OLIBC_ERR_IO},
                {"Port twenty-two\n", OLIBC_ERR_PARSE},
                {"Port 70000\n", OLIBC_ERR_PARSE}};
  for (const auto& c : kCases) {
    unlink(root.Path(kSshdConfig).c_str());
    if (c.content != nullptr) root.Write(kSshdConfig, c.content);
    SSH_SERVICE_CONF conf = {7, 7, 7};
    EXPECT_LT(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    EXPECT_EQ(std::string(OLIBCErrorGetFile()).find('/'), std::string::npos);  // a base name
    EXPECT_NE(std::string(OLIBCErrorGetFile()).find(".cpp"), std::string::npos);
    EXPECT_GT(OLIBCErrorGetLine(), 0);
    EXPECT_EQ(conf.port, 7u);
    EXPECT_EQ(conf.hw_acc_cipher_only, 7);
  }
  EXPECT_LT(ORVAServiceSSHConfGet(nullptr), 0);
}

TEST(SshConfStoreTest, SetRewritesManagedLinesKeepingModeOwnerAndOtherBytes) {
  TestRoot root;
  std::string before = "# keep\r\nPort 22\r\nMatch User backup\r\n\tX11Forwarding no";
  root.Write(kSshdConfig, before);
  chmod(root.Path(kSshdConfig).c_str(), 0600);
  SSH_SERVICE_CONF wanted = Conf(2200, 1);
  ASSERT_EQ(ORVAServiceSSHConfSet(&wanted), 0);
  EXPECT_EQ(root.Read(kSshdConfig), std::string("# keep\r\nPort 2200\r\nCiphers ") +
                                        kAesCipherList +
                                        "\r\nMatch User backup\r\n\tX11Forwarding no");
  struct stat st;
  ASSERT_EQ(stat(root.Path(kSshdConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  SSH_SERVICE_CONF conf = {};
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  EXPECT_EQ(conf.port, 2200u);
  EXPECT_EQ(conf.hw_acc_cipher_only, 1);
  EXPECT_NE(root.Read("etc/ports.conf").find("ssh=\"2200\""), std::string::npos);
}

TEST(SshConfStoreTest, RefusedWritesLeaveTheFileByteIdentical) {
  TestRoot root;
  const std::string seeded = root.Read(kSshdConfig);
  for (uint32_t port : {0u, 65536u, 70000u, 0xFFFFFFFFu}) {
    SSH_SERVICE_CONF conf = Conf(port, 0);
    EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0) << port;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT) << port;
  }
  EXPECT_LT(ORVAServiceSSHConfSet(nullptr), 0);
  EXPECT_EQ(root.Read(kSshdConfig), seeded);

  const std::string malformed = "Port 22x\n";
  root.Write(kSshdConfig, malformed);
  SSH_SERVICE_CONF conf = Conf(2222, 0);
  EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE);
  EXPECT_EQ(root.Read(kSshdConfig), malformed);
}

TEST(SshConfStoreTest, SetRefusesWhatTheDaemonRejects) {
  if (!HaveSshd()) GTEST_SKIP() << "no sshd installed";
  TestRoot root;
  for (std::string bad : {"Port 22\nNoSuchOption yes\n", "Port 22\nMatch User x\n  Port 2222\n"}) {
    root.Write(kSshdConfig, bad);
    SSH_SERVICE_CONF conf = Conf(2022, 0);
    EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0) << bad;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED) << bad;
    EXPECT_EQ(root.Read(kSshdConfig), bad);
  }
  EXPECT_EQ(root.TempFiles("etc/ssh"), 0) << "no temporary file is left behind";
}

TEST(SshConfStoreTest, SetRootRemovesStrayTemporaryFiles) {
  TestRoot root;
  const char* stray[] = {"etc/ssh/.sshd_config.tmp.Ab12Cd", "etc/.ports.conf.tmp.x1y2z3",
                         "var/lib/services/.telnet.state.tmp.QWERTY"};
  for (const char* s : stray) root.Write(s, "Port 2");
  root.Write("etc/ssh/sshd_config.tmp.keep", "not ours");
  ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
  for (const char* s : stray) EXPECT_NE(access(root.Path(s).c_str(), F_OK), 0) << s;
  EXPECT_EQ(access(root.Path("etc/ssh/sshd_config.tmp.keep").c_str(), F_OK), 0);
}

// A child that writes two configurations in turn is killed at random
// instants: the file is always one of the two, whole.
TEST(SshConfStoreTest, KillDuringWritesLeavesTheOldOrTheNewFile) {
  TestRoot root;
  SSH_SERVICE_CONF a = Conf(2201, 0), b = Conf(2202, 1);
  ASSERT_EQ(ORVAServiceSSHConfSet(&b), 0);
  const std::string text_b = root.Read(kSshdConfig);
  ASSERT_EQ(ORVAServiceSSHConfSet(&a), 0);
  const std::string text_a = root.Read(kSshdConfig);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 200; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        ORVAServiceSSHConfSet(&b);
        ORVAServiceSSHConfSet(&a);
      }
    }
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string now = root.Read(kSshdConfig);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ":\n" << now;
  }
  ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
  EXPECT_EQ(root.TempFiles("etc/ssh"), 0);
  SSH_SERVICE_CONF conf = {};
  EXPECT_EQ(ORVAServiceSSHConfGet(&conf), 0);
}

// Two processes each read, change one field and write back 300 times; a
// reader meanwhile never sees a file other than one of the four whole ones.
TEST(SshConfStoreTest, ConcurrentReadModifyWritesNeverTearTheFile) {
  TestRoot root;
  root.Write("etc/system.conf", "supportssh=\"yes\"\nhw_acc_cipher_support=\"yes\"\n");
  std::set<std::string> whole;
  for (uint32_t port : {2301u, 2302u}) {
    for (int32_t only : {0, 1}) {
      SSH_SERVICE_CONF c = Conf(port, only);
      ASSERT_EQ(ORVAServiceSSHConfSet(&c), 0);
      whole.insert(root.Read(kSshdConfig));
    }
  }
  ASSERT_EQ(whole.size(), 4u);

  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < 300; ++i) {
        SSH_SERVICE_CONF c = {};
        if (ORVAServiceSSHConfGet(&c) != 0) _exit(1);
        if (w == 0) {
          c.port = c.port == 2301 ? 2302 : 2301;
        } else {
          c.hw_acc_cipher_only = !c.hw_acc_cipher_only;
        }
        if (ORVAServiceSSHConfSet(&c) != 0) _exit(2);
      }
      _exit(0);
    }
  }
  int done = 0, reads = 0;
  while (done < 2) {
    std::string now = root.Read(kSshdConfig);
    ASSERT_EQ(whole.count(now), 1u) << now;
    ++reads;
    for (pid_t& w : writers) {
      int status;
      if (w > 0 && waitpid(w, &status, WNOHANG) == w) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        w = -1;
        ++done;
      }
    }
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(whole.count(root.Read(kSshdConfig)), 1u);
}

// Threads of one process read while others write through the library.
TEST(SshConfStoreTest, ThreadsReadWhileOthersWrite) {
  TestRoot root;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        SSH_SERVICE_CONF c = {};
        if (ORVAServiceSSHConfGet(&c) != 0 || (c.port != 22 && c.port != 2401 && c.port != 2402)) {
          ++bad;
        }
        if (OLIBServiceIsEnabled("ssh-shell") != 1) ++bad;
        OrvaConf conf;
        if (strcmp(conf.Def("supportssh", ""), "yes") != 0) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      SSH_SERVICE_CONF c = Conf(2401 + i % 2, 0);
      if (ORVAServiceSSHConfSet(&c) != 0) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (ORVAServiceActionSet(SERVICE_TELNET, i % 2) != 0) ++bad;
      if (ORVAFwRuleHup() != 0) ++bad;
    }
  });
  threads[5].join();
  threads[4].join();
  stop = true;
  for (int r = 0; r < 4; ++r) threads[r].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orva
