// ORVAServiceSSHConfGet/Set through the library on a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/run_command.h"
#include "services/sshd_check.h"
#include "services/sshd_config.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

// Relative to the root, which is the form TestRoot's Read, Write and Path take.
constexpr char kSshdConfig[] = "etc/ssh/sshd_config";

// Enough for tests that need only the daemon's refusal. Tests that compare what it would use ask
// SshdShowsConfigurations instead, since an installed sshd may still be unable to show a
// configuration.
bool HaveSshd() { return !FindExecutable("/usr/sbin/sshd", "sshd").empty(); }

// The middle field, the hardware support flag, stays 0: ORVAServiceSSHConfSet reads only the port
// and the cipher option.
SSH_SERVICE_CONF Conf(uint32_t port, int32_t only) {
  SSH_SERVICE_CONF c = {port, 0, only};
  return c;
}

// Both override values are decided before CpuHasAes is asked, so the expected support does not
// depend on the machine that runs the test. The option reads 1 because the file's cipher list is
// the AES set itself.
TEST(SshConfStoreTest, GetReadsPortCipherOptionAndSupportOverride) {
  TestRoot root;
  root.Write(kSshdConfig, std::string("Port 2022\nCiphers ") + kAesCipherList + "\n");
  const struct {
    const char* override_line;
    int32_t support;
  } kCases[] = {{"hw_acc_cipher_support=\"yes\"\n", 1}, {"hw_acc_cipher_support=\"no\"\n", 0}};
  for (const auto& c : kCases) {
    // Rewritten between two Gets without opening the root again, so the second case also shows
    // that the override is looked up afresh.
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

// The cache of "get" is keyed by the stamps of the included files too: a
// file added to an Include pattern, edited in place or removed is seen.
TEST(SshConfStoreTest, GetSeesChangesOfIncludedFiles) {
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(MakeDirectories(root.Path("etc/ssh/conf.d"), 0755).ok());
  // The pattern is absolute because a relative one is looked up under /etc/ssh/, outside the
  // temporary root. It matches nothing at first, which is no error; the directory is recorded all
  // the same, and that is how the file of the second step gets noticed.
  root.Write(kSshdConfig, "Include " + root.Path("etc/ssh/conf.d/*.conf") + "\nPort 22\n");
  const char* kIncluded = "etc/ssh/conf.d/listen.conf";
  // The steps take no match, a new match, an edit of the same length and a removal. A
  // ListenAddress with its own port leaves Port 22 without effect, so the first listening port
  // goes 22, 2300, 2301 and back to 22.
  const struct {
    const char* included;  // null: no such file
    uint32_t port;
  } kSteps[] = {{nullptr, 22},
                {"ListenAddress 127.0.0.1:2300\n", 2300},
                {"ListenAddress 127.0.0.1:2301\n", 2301},
                {nullptr, 22}};
  for (const auto& step : kSteps) {
    if (step.included != nullptr) {
      root.Write(kIncluded, step.included);
    } else {
      // In the first step there is nothing to remove yet; the failure does not matter, so the
      // result is not looked at.
      unlink(root.Path(kIncluded).c_str());
    }
    SSH_SERVICE_CONF conf = {};
    ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.port, step.port) << (step.included ? step.included : "no included file");
  }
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
    // Takes away the previous case's file, so that the null case really finds none.
    unlink(root.Path(kSshdConfig).c_str());
    if (c.content != nullptr) root.Write(kSshdConfig, c.content);
    // Get fills the record only after the settings have been read, so the sevens must survive a
    // failed call.
    SSH_SERVICE_CONF conf = {7, 7, 7};
    EXPECT_LT(ORVAServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(OLIBCErrGet(), c.error);
    EXPECT_EQ(std::string(OLIBCErrorGetFile()).find('/'), std::string::npos);  // a base name
    EXPECT_NE(std::string(OLIBCErrorGetFile()).find(".cpp"), std::string::npos);
    EXPECT_GT(OLIBCErrorGetLine(), 0);
    EXPECT_EQ(conf.port, 7u);
    EXPECT_EQ(conf.hw_acc_cipher_only, 7);
  }
  // The file is still the malformed one of the last case, but a null result is refused before the
  // settings are read.
  EXPECT_LT(ORVAServiceSSHConfGet(nullptr), 0);
}

TEST(SshConfStoreTest, SetRewritesManagedLinesKeepingModeOwnerAndOtherBytes) {
  TestRoot root;
  // CRLF line ends, a Match block and a last line without an end, all to be kept. The new Ciphers
  // line has to land above Match, since what follows Match applies only to the connections it
  // selects, and it takes the CRLF of its neighbours.
  std::string before = "# keep\r\nPort 22\r\nMatch User backup\r\n\tX11Forwarding no";
  root.Write(kSshdConfig, before);
  // Differs on purpose from the 0644 that StoreSshdSettings hands to ReplaceFileAtomically: the
  // mode of the existing file has to win.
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
  // The registry is written after the file, and only when the port changes, as it does here from
  // 22 to 2200.
  EXPECT_NE(root.Read("etc/ports.conf").find("ssh=\"2200\""), std::string::npos);
}

TEST(SshConfStoreTest, RefusedWritesLeaveTheFileByteIdentical) {
  TestRoot root;
  const std::string seeded = root.Read(kSshdConfig);
  // 0 and 65536 lie just outside the accepted range 1 to 65535; the largest value would show a
  // port that had been taken as a signed number. All are refused before the file is looked at.
  for (uint32_t port : {0u, 65536u, 70000u, 0xFFFFFFFFu}) {
    SSH_SERVICE_CONF conf = Conf(port, 0);
    EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0) << port;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT) << port;
  }
  EXPECT_LT(ORVAServiceSSHConfSet(nullptr), 0);
  EXPECT_EQ(root.Read(kSshdConfig), seeded);

  const std::string malformed = "Port 22x\n";
  root.Write(kSshdConfig, malformed);
  // The asked port is valid, so the refusal comes from reading the present file: settings that
  // cannot be read cannot be compared with the wanted ones, and nothing is written.
  SSH_SERVICE_CONF conf = Conf(2222, 0);
  EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE);
  EXPECT_EQ(root.Read(kSshdConfig), malformed);
}

TEST(SshConfStoreTest, SetRefusesWhatTheDaemonRejects) {
  if (!HaveSshd()) GTEST_SKIP() << "no sshd installed";
  TestRoot root;
  // REJECTED rather than PARSE is expected, so both texts must get past the library's own reader
  // and be turned down by sshd: the first for an unknown keyword, the second because Port is not
  // allowed inside a Match block.
  for (std::string bad : {"Port 22\nNoSuchOption yes\n", "Port 22\nMatch User x\n  Port 2222\n"}) {
    root.Write(kSshdConfig, bad);
    SSH_SERVICE_CONF conf = Conf(2022, 0);
    EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0) << bad;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED) << bad;
    EXPECT_EQ(root.Read(kSshdConfig), bad);
  }
  EXPECT_EQ(root.TempFiles("etc/ssh"), 0) << "no temporary file is left behind";
}

// The C boundary names the line that decided a refusal, and the log says
// why, once: sshd's own reason, or the port the daemon would not use.
TEST(SshConfStoreTest, ARefusedSetReportsWhereAndWhyItWasDecided) {
  if (!HaveSshd()) GTEST_SKIP() << "no sshd installed";
  TestRoot root;
  // In the second case the edit turns Port 22 into Port 2345, but the ListenAddress still names
  // 2022. The daemon's ports are then {2022}: a single one, yet not 2345, so TakesEffect refuses
  // and the old file stays.
  const struct {
    const char* config;
    int32_t error;
    const char* file;
    const char* why;
  } kCases[] = {
      {"Port 22\nNoSuchOption yes\n", OLIBC_ERR_REJECTED, "sshd_check.cpp", "NoSuchOption"},
      {"Port 22\nListenAddress 0.0.0.0:2022\n", OLIBC_ERR_NOT_EFFECTIVE, "ssh_conf_store.cpp",
       "would not listen on port 2345"},
  };
  for (const auto& c : kCases) {
    root.Write(kSshdConfig, c.config);
    // A capture for each case, so that the counts below cover this one Set.
    LogCapture log;
    SSH_SERVICE_CONF conf = Conf(2345, 0);
    EXPECT_LT(ORVAServiceSSHConfSet(&conf), 0) << c.config;
    EXPECT_EQ(OLIBCErrGet(), c.error) << c.config;
    EXPECT_STREQ(OLIBCErrorGetFile(), c.file) << c.config;
    EXPECT_EQ(log.Count(c.why), 1) << c.config;
    // The line the C getters report and the line in the log must be the same place, and it may be
    // logged only once although the error passes through several callers.
    EXPECT_EQ(log.Count(std::string(c.file) + ":" + std::to_string(OLIBCErrorGetLine())), 1)
        << c.config;
    EXPECT_EQ(root.Read(kSshdConfig), c.config);
  }
}

TEST(SshConfStoreTest, SetRootRemovesStrayTemporaryFiles) {
  TestRoot root;
  // The names cleaned at open are a dot, the file's name, ".tmp." and six characters. The file
  // kept below lacks the leading dot, so it counts as somebody else's.
  const char* stray[] = {"etc/ssh/.sshd_config.tmp.Ab12Cd", "etc/.ports.conf.tmp.x1y2z3",
                         "var/lib/services/.telnet.state.tmp.QWERTY"};
  for (const char* s : stray) root.Write(s, "Port 2");
  root.Write("etc/ssh/sshd_config.tmp.keep", "not ours");
  ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
  for (const char* s : stray) EXPECT_NE(access(root.Path(s).c_str(), F_OK), 0) << s;
  EXPECT_EQ(access(root.Path("etc/ssh/sshd_config.tmp.keep").c_str(), F_OK), 0);
}

// The corpus: files whose text and daemon disagree, and links. Each step
// asserts the answer, the bytes of every file afterwards and what sshd -T
// shows: a success means the daemon does exactly what was asked, an error
// leaves every byte as it was.
struct CorpusStep {
  uint32_t port;
  int32_t aes_only;
  int32_t error;                       // OLIBC_ERR_NONE: the set succeeds
  // A step that succeeds compares this as it stands, so it must hold the whole text; "" serves
  // only refused steps, where the bytes read before the call are compared.
  std::string after;                   // sshd_config's bytes afterwards ("" : unchanged)
  // Left empty where the link leads to no file: the daemon is then not asked at all.
  std::vector<uint32_t> listen_ports;  // what sshd -T shows afterwards
  std::string ciphers;                 // "" : only whether it is the AES set (aes_only) matters
};

struct CorpusCase {
  const char* name;
  // Empty together with a link: no target file is written, so the link dangles or leads to a
  // directory. Text with a NUL byte has to be built with its length, or it would end at the NUL;
  // "# a", NUL, "b" and a line end are 6 bytes and "Port 22" with its line end 8, hence 14.
  std::string config;    // "@ROOT@" stands for the root directory
  std::string link_to;   // non-empty: sshd_config is a link to this path under the root
  std::string included;  // content of etc/ssh/included.conf, when non-empty
  std::vector<CorpusStep> steps;
};

// Found by googletest through the argument's namespace; failure messages then show the case's name
// instead of the bytes of the struct.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }

// Each round searches from the start again and replaces the 6 characters of the marker, so it ends
// only if `root` does not itself contain the marker.
std::string Rooted(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// These strings stand before kCorpus because objects of one file are initialised in order and the
// table is put together from them.
const std::string kAes = kAesCipherList;
// The same ciphers as the AES list in another order: the option reads as on, yet the editor does
// not take the line for its own.
const std::string kOtherOrder =
    "aes256-ctr,aes128-ctr,aes192-ctr,aes256-gcm@openssh.com,aes128-gcm@openssh.com";
// Holds a cipher outside the AES set, so the option starts as off. The trailing comment must come
// back unchanged when the option is switched on and off again.
const std::string kMine = "Ciphers aes128-ctr,chacha20-poly1305@openssh.com # mine";

// A port counts as changed only against the first one the daemon listens on. With ports 22 and
// 2222, asking for 22 and AES leaves both Port lines alone and adds Ciphers; asking for 2345 next
// puts one Port line in place of the two, since a changed port must be the only one. In the
// Include case sshd takes the first Ciphers line it meets, the included one, so the file's own
// line has no say and the Set is refused.
const CorpusCase kCorpus[] = {
    {"listen_address_with_port",
     "Port 22\nListenAddress 0.0.0.0:2022\n",
     "",
     "",
     {{2345, 0, OLIBC_ERR_NOT_EFFECTIVE, "", {2022}, ""}}},
    {"include_with_port_and_ciphers",
     "Include @ROOT@/etc/ssh/included.conf\nPort 2345\nCiphers " + kAes + "\n",
     "",
     "Port 2200\nCiphers chacha20-poly1305@openssh.com\n",
     {{2345, 1, OLIBC_ERR_NOT_EFFECTIVE, "", {2200, 2345}, "chacha20-poly1305@openssh.com"}}},
    // sshd joins the line after a NUL byte on: the comment takes in "Port 22".
    {"nul_in_a_comment",
     std::string("# a\0b\nPort 22\n", 14),
     "",
     "",
     {{2345, 0, OLIBC_ERR_NONE, std::string("# a\0b\nPort 22\nPort 2345\n", 24), {2345}, ""}}},
    {"two_ports_with_a_cipher_change_then_a_port_change",
     "Port 22\nPort 2222\n",
     "",
     "",
     {{22, 1, OLIBC_ERR_NONE, "Port 22\nPort 2222\nCiphers " + kAes + "\n", {22, 2222}, kAes},
      {2345, 1, OLIBC_ERR_NONE, "Port 2345\nCiphers " + kAes + "\n", {2345}, kAes}}},
    {"custom_ciphers_line_on_then_off",
     kMine + "\nPort 22\n",
     "",
     "",
     {{22,
       1,
       OLIBC_ERR_NONE,
       std::string(kSavedCiphersMarker) + kMine + "\nCiphers " + kAes + "\nPort 22\n",
       {22},
       kAes},
      {22,
       0,
       OLIBC_ERR_NONE,
       kMine + "\nPort 22\n",
       {22},
       "aes128-ctr,chacha20-poly1305@openssh.com"}}},
    {"own_aes_line_in_another_order_stays_and_option_stays_on",
     "Ciphers " + kOtherOrder + "\nPort 22\n",
     "",
     "",
     {{22, 0, OLIBC_ERR_NOT_EFFECTIVE, "", {22}, kOtherOrder}}},
    {"editors_line_goes_but_own_aes_line_after_it_still_decides",
     "Ciphers " + kAes + "\nCiphers " + kOtherOrder + "\nPort 22\n",
     "",
     "",
     {{22, 0, OLIBC_ERR_NOT_EFFECTIVE, "", {22}, kAes}}},
    {"symlink_written_through",
     "# shared\nPort 22\n",
     "srv/ssh/sshd_config.real",
     "",
     {{2345, 0, OLIBC_ERR_NONE, "# shared\nPort 2345\n", {2345}, ""}}},
    {"dangling_link", "", "srv/ssh/nowhere", "", {{2345, 0, OLIBC_ERR_IO, "", {}, ""}}},
    {"link_to_a_directory", "", "srv/ssh", "", {{2345, 0, OLIBC_ERR_IO, "", {}, ""}}},
};

class SshConfCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SshConfCorpusTest, SuccessIsWhatTheDaemonDoesAndErrorsChangeNoByte) {
  const CorpusCase& c = GetParam();
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  const std::string config_path = root.Path(kSshdConfig);
  // The file the daemon reads: sshd_config or the target of its link.
  std::string real = kSshdConfig;
  // Made for every case: the link targets lie here, one case links to the directory itself, and
  // the check for temporary files looks into it each time.
  ASSERT_TRUE(MakeDirectories(root.Path("srv/ssh"), 0755).ok());
  if (!c.link_to.empty()) {
    // symlink() does not replace an existing name, so the seeded file has to go first.
    unlink(config_path.c_str());
    if (!c.config.empty()) real = c.link_to;
    ASSERT_EQ(symlink(root.Path(c.link_to).c_str(), config_path.c_str()), 0);
  }
  if (!c.config.empty()) root.Write(real, Rooted(c.config, root.dir()));
  if (!c.included.empty()) root.Write("etc/ssh/included.conf", c.included);
  // Read once, before the first step. That holds while no case has a refused step after one that
  // changed the port; such a case would need a reading for each step.
  const std::string registry_before = root.Read("etc/ports.conf");

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const CorpusStep& step = c.steps[i];
    SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(i));
    const std::string before = root.Read(real);
    SSH_SERVICE_CONF conf = Conf(step.port, step.aes_only);
    const int32_t rc = ORVAServiceSSHConfSet(&conf);
    if (step.error == OLIBC_ERR_NONE) {
      ASSERT_EQ(rc, 0) << "error " << OLIBCErrGet();
      EXPECT_EQ(root.Read(real), step.after);
      SSH_SERVICE_CONF got = {};
      ASSERT_EQ(ORVAServiceSSHConfGet(&got), 0);
      EXPECT_EQ(got.port, step.port);
      EXPECT_EQ(got.hw_acc_cipher_only, step.aes_only);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(OLIBCErrGet(), step.error);
      EXPECT_EQ(root.Read(real), before);
      EXPECT_EQ(root.Read("etc/ports.conf"), registry_before);
    }
    if (!c.link_to.empty()) {
      // readlink() adds no terminator; the zeroed buffer and the byte held back supply it. Had the
      // write replaced the link by a regular file, the call would fail here.
      char target[4096] = {};
      ASSERT_GT(readlink(config_path.c_str(), target, sizeof target - 1), 0) << "still a link";
      EXPECT_EQ(std::string(target), root.Path(c.link_to));
    }
    EXPECT_EQ(root.TempFiles("etc/ssh"), 0);
    // A write through a link puts its temporary file beside the target, not beside the link, so
    // both directories are checked.
    EXPECT_EQ(root.TempFiles("srv/ssh"), 0);
    if (step.listen_ports.empty()) continue;
    SshdEffective shown_by_sshd;
    bool shown = false;
    // Asks about the file itself rather than through Get, which answers from the view the platform
    // keeps and which, after a Set, may come from the check of the candidate.
    ASSERT_TRUE(QuerySshdConfig(root.dir(), config_path, &shown_by_sshd, &shown).ok());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown_by_sshd.listen_ports, step.listen_ports);
    if (!step.ciphers.empty()) {
      EXPECT_EQ(shown_by_sshd.ciphers, step.ciphers);
    } else {
      EXPECT_EQ(IsAesCipherSet(shown_by_sshd.ciphers), step.aes_only != 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, SshConfCorpusTest, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           // googletest accepts only letters, digits and underscores here and
                           // wants each name once, which binds the names in kCorpus.
                           return std::string(info.param.name);
                         });

// Opening a root brings the registry in line with what the daemon would
// use, whichever of the two writes of a port change a crash cut off.
TEST(SshConfStoreTest, OpenMakesTheRegistryFollowTheFile) {
  // The registry is behind the file, already agrees with it, or must follow a ListenAddress port.
  // Only the last needs sshd: the file's own reading would not give 2100.
  const struct {
    const char* config;
    const char* registry_ssh;
    const char* want_ssh;
  } kCases[] = {
      {"Port 2022\n", "22", "2022"},
      {"Port 2022\n", "2022", "2022"},
      {"Port 22\nListenAddress 127.0.0.1:2100\n", "22", "2100"},
  };
  for (const auto& c : kCases) {
    TestRoot root;
    std::string why;
    if (std::string(c.config).find("Listen") != std::string::npos &&
        !SshdShowsConfigurations(root, &why)) {
      std::cout << "skipped " << c.config << ": " << why << "\n";
      // Leaves out this case only; the others need no view from the daemon.
      continue;
    }
    root.Write(kSshdConfig, c.config);
    const std::string seeded = root.Read("etc/ports.conf");
    const std::string seeded_line = "ssh=\"22\"";
    const size_t at = seeded.find(seeded_line);
    ASSERT_NE(at, std::string::npos);
    // Changes the ssh entry in a copy of the seeded text, so that comparing the whole file also
    // shows the other entries untouched.
    auto with_ssh = [&](const std::string& port) {
      return std::string(seeded).replace(at, seeded_line.size(), "ssh=\"" + port + "\"");
    };
    root.Write("etc/ports.conf", with_ssh(c.registry_ssh));
    // Opening the same root again is what runs ReconcileSshdAtOpen on the files just written.
    ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
    const std::string expected = with_ssh(c.want_ssh);
    EXPECT_EQ(root.Read("etc/ports.conf"), expected) << c.config;
  }
}

TEST(SshConfStoreTest, OpenRemovesStrayTemporaryFilesBesideALinkTarget) {
  TestRoot root;
  ASSERT_TRUE(MakeDirectories(root.Path("srv/ssh"), 0755).ok());
  root.Write("srv/ssh/sshd_config.real", "Port 22\n");
  unlink(root.Path(kSshdConfig).c_str());
  ASSERT_EQ(symlink(root.Path("srv/ssh/sshd_config.real").c_str(), root.Path(kSshdConfig).c_str()),
            0);
  const char* ours = "srv/ssh/.sshd_config.real.tmp.Ab12Cd";
  // The target's directory may hold other programs' files, so only names made from the target's
  // own are removed: the first belongs to another file, the second has one character after ".tmp."
  // instead of six.
  const char* others[] = {"srv/ssh/.other.conf.tmp.Ab12Cd", "srv/ssh/.sshd_config.real.tmp.x"};
  root.Write(ours, "Port 2");
  for (const char* other : others) root.Write(other, "not ours");
  ASSERT_EQ(ORVAPlatformSetRoot(root.dir().c_str()), 0);
  EXPECT_NE(access(root.Path(ours).c_str(), F_OK), 0);
  for (const char* other : others) EXPECT_EQ(access(root.Path(other).c_str(), F_OK), 0) << other;
  EXPECT_EQ(root.Read("srv/ssh/sshd_config.real"), "Port 22\n");
}

// A child that writes two configurations in turn is killed at random
// instants: the file is always one of the two, whole.
TEST(SshConfStoreTest, KillDuringWritesLeavesTheOldOrTheNewFile) {
  TestRoot root;
  SSH_SERVICE_CONF a = Conf(2201, 0), b = Conf(2202, 1);
  // Setting b first and a last leaves the file at a, so the first child's opening call has
  // something to change.
  ASSERT_EQ(ORVAServiceSSHConfSet(&b), 0);
  const std::string text_b = root.Read(kSshdConfig);
  ASSERT_EQ(ORVAServiceSSHConfSet(&a), 0);
  const std::string text_a = root.Read(kSshdConfig);

  // The fixed seed repeats the delays from run to run; where in a write the signal lands still
  // varies.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 200; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never leaves the loop: only SIGKILL ends the child, so it cannot run on into the parent's
      // assertions.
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
  // A killed child may leave its temporary file behind; opening the root removes it, so the count
  // is taken only afterwards.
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
  // Collects the four texts the two writers can produce: each port with the option off and on.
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
        // One writer flips the port, the other the cipher option, and each writes back the other
        // field as it read it. That may undo the other's last change, but the result is still one
        // of the four combinations; updates are not counted.
        if (w == 0) {
          c.port = c.port == 2301 ? 2302 : 2301;
        } else {
          c.hw_acc_cipher_only = !c.hw_acc_cipher_only;
        }
        if (ORVAServiceSSHConfSet(&c) != 0) _exit(2);
      }
      // _exit() keeps the child from running the exit handlers and flushing the buffers it
      // inherited from the parent.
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
      // A finished writer is marked -1, and the test for w > 0 must come first: waitpid(-1) could
      // reap the other child, and with none left it returns -1, which would equal w and count the
      // writer twice.
      if (w > 0 && waitpid(w, &status, WNOHANG) == w) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        w = -1;
        ++done;
      }
    }
  }
  EXPECT_GT(reads, 0);
  // The last writer may have written after the loop's last read.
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
        // 22 is the seeded port, the other two are the writer's; any other value would be a mixed
        // or half-written state.
        if (ORVAServiceSSHConfGet(&c) != 0 || (c.port != 22 && c.port != 2401 && c.port != 2402)) {
          ++bad;
        }
        // Neither writer touches this service or the supportssh option, so both answers must stay
        // the same throughout.
        if (OLIBServiceIsEnabled("ssh-shell") != 1) ++bad;
        OrvaConf conf;
        if (strcmp(conf.Def("supportssh", ""), "yes") != 0) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // The port alternates: 2401 for even i, 2402 for odd, so each call has a change to write.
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
  // Threads 0 to 3 are the readers, 4 and 5 the writers. The readers run until `stop` is set, so
  // the writers are joined first; joining a reader before that would never return.
  threads[5].join();
  threads[4].join();
  stop = true;
  for (int r = 0; r < 4; ++r) threads[r].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orva
