// Authorized keys lines, their options and fingerprints, and the user's
// files under a temporary home: what is refused, with nothing written.
#include "services/ssh/authorized_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/orva_services.h"
#include "services/ssh/user_files.h"
#include "services/test_log.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr uid_t kUnowned = 65534;  // nobody

// Makes a real ed25519 key pair in `dir` and returns its public line. The fingerprint comes from
// ssh-keygen's own output, so the test compares KeyFingerprint with a value computed elsewhere.
std::string Keygen(const std::string& dir, std::string* fingerprint) {
  const std::string key = dir + "/k";
  EXPECT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -C me@there -f " + key).c_str()), 0);
  FILE* p = popen(("ssh-keygen -l -E sha256 -f " + key + ".pub").c_str(), "r");
  char line[512] = {};
  EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
  pclose(p);
  // The fingerprint is the text between the first two blanks: in "256 SHA256:abc me@there
  // (ED25519)" these are at 3 and 14, which gives 10 characters from offset 4.
  std::string out = line;
  *fingerprint = out.substr(out.find(' ') + 1, out.find(' ', out.find(' ') + 1) - out.find(' ') - 1);
  FILE* f = fopen((key + ".pub").c_str(), "r");
  char pub[512] = {};
  EXPECT_NE(fgets(pub, sizeof(pub), f), nullptr);
  fclose(f);
  std::string text = pub;
  // fgets keeps the newline, and the parser would leave it at the end of the key's comment.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(AuthorizedKeysTest, ParsesLinesAndMatchesSshKeygensFingerprint) {
  TestRoot root;
  std::string fingerprint;
  const std::string pub = Keygen(root.dir(), &fingerprint);
  ORVAAuthorizedKey key;
  ASSERT_TRUE(ParseAuthorizedKeyLine(pub, &key));
  EXPECT_EQ(key.type, "ssh-ed25519");
  EXPECT_EQ(key.comment, "me@there");
  EXPECT_EQ(key.fingerprint, fingerprint);
  ASSERT_TRUE(ParseAuthorizedKeyLine("no-pty,from=\"10.0.0.1 x\" " + pub, &key));
  EXPECT_EQ(key.options, "no-pty,from=\"10.0.0.1 x\"");
  EXPECT_EQ(key.fingerprint, fingerprint);
  // "ssh-ed25519" has no key after it, "!!!!" has a valid length but no base64 characters, and in
  // "hello world" the first word is taken as options and the second is no key type.
  for (const char* bad : {"", "# comment", "ssh-ed25519", "ssh-ed25519 !!!!", "hello world"}) {
    EXPECT_FALSE(ParseAuthorizedKeyLine(bad, &key)) << bad;
  }
}

TEST(AuthorizedKeysTest, OnlyRestrictingOptionsAreAllowed) {
  const struct {
    const char* options;
    bool allowed;
  } kCases[] = {
      {"restrict", true},
      {"no-pty,no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-user-rc", true},
      {"from=\"192.0.2.0/24\",expiry-time=\"20300101\"", true},
      {"command=\"/bin/sh\"", false},
      {"environment=\"LD_PRELOAD=/tmp/x\"", false},
      {"permitopen=\"host:22\"", false},
      {"cert-authority", false},
      {"tunnel=\"0\"", false},
      {"from=192.0.2.1", false},          // unquoted
      {"from=\"a\\\"b\"", false},        // an escaped quote
      {"no-pty,", false},
      {"from", false},                    // without its value
      {"no-pty=\"x\"", false},
  };
  // The escaped-quote case holds three double quotes, so AllowedKeyOptions reaches its end with a
  // quote still open and refuses it before it looks at the value.
  for (const auto& c : kCases) EXPECT_EQ(AllowedKeyOptions(c.options), c.allowed) << c.options;
}

// Every file the daemon reads counts: a key left in a later one would
// still log in after a remove.
TEST(AuthorizedKeysTest, EveryFileMustBeUnderTheHome) {
  using Files = std::vector<std::string>;
  const struct {
    const char* setting;
    Files relatives;      // empty: refused
    const char* refused;  // the entry named then
  } kCases[] = {
      {".ssh/authorized_keys .ssh/authorized_keys2", {".ssh/authorized_keys", ".ssh/authorized_keys2"}, ""},
      {"%h/.ssh/keys_%u", {".ssh/keys_alice"}, ""},
      {"/home/alice/k", {"k"}, ""},
      {".ssh/authorized_keys %h/.ssh/authorized_keys", {".ssh/authorized_keys"}, ""},
      {"/etc/ssh/keys/%u", {}, "/etc/ssh/keys/%u"},
      {".ssh/authorized_keys /etc/ssh/keys/%u", {}, "/etc/ssh/keys/%u"},
      {".ssh/authorized_keys .ssh/keys_%U", {}, ".ssh/keys_%U"},
      {"none", {}, "none"},
      {"%h/../bob/.ssh/authorized_keys", {}, "%h/../bob/.ssh/authorized_keys"},
      {"/home/alicex/k", {}, "/home/alicex/k"},
  };
  for (const auto& c : kCases) {
    Files relatives;
    std::string refused;
    const bool ok = AuthorizedKeysFiles(c.setting, "/home/alice", "alice", &relatives, &refused);
    EXPECT_EQ(ok, !c.relatives.empty()) << c.setting;
    // On refusal the list must stay empty even where an earlier entry was good, as with
    // .ssh/authorized_keys before /etc/ssh/keys/%u. The refused entry is named as written, with
    // its %u not expanded.
    EXPECT_EQ(relatives, c.relatives) << c.setting;
    EXPECT_EQ(refused, c.refused) << c.setting;
  }
}

// Gives each test a fresh home in a temporary root. Add goes straight to EditUserFile, past the
// checks on keys, which is why a body as short as AAAA will do here.
class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running; the chown calls below need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the users' file-system identities";
    account_.name = "test";
    account_.uid = 0;
    account_.gid = 0;
    account_.home = root_.Path("home");
    ASSERT_EQ(mkdir(account_.home.c_str(), 0755), 0);
  }
  bool Add(const std::string& line) {
    return EditUserFile(account_, ".ssh/authorized_keys", [&](const std::string& old, std::string* now) {
      *now = old + line + "\n";
      return true;
    });
  }
  TestRoot root_;
  Account account_;
};

TEST_F(UserFilesTest, WritesWithTheModesStrictModesWants) {
  // Nothing has made ~/.ssh yet, so the first call has to create the directory and the file; the
  // second has to keep the first line and the modes.
  ASSERT_TRUE(Add("ssh-ed25519 AAAA one"));
  ASSERT_TRUE(Add("ssh-ed25519 AAAA two"));
  struct stat st;
  ASSERT_EQ(stat((account_.home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((account_.home + "/.ssh/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text;
  bool exists = false;
  ASSERT_TRUE(ReadUserFile(account_, ".ssh/authorized_keys", &text, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(text, "ssh-ed25519 AAAA one\nssh-ed25519 AAAA two\n");
}

// Each way a user could point the write elsewhere, or that sshd would
// refuse: refused with OLIBC_ERR_UNSAFE_PATH, and the target untouched.
TEST_F(UserFilesTest, RefusesLinksForeignOwnersAndLooseModesWithNothingWritten) {
  // A directory of the same owner with a strict mode, so that the link is the only reason left to
  // refuse it.
  const std::string elsewhere = root_.Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  root_.Write("elsewhere/authorized_keys", "kept\n");
  const std::string ssh = account_.home + "/.ssh";
  const struct {
    const char* name;
    // A failed ASSERT in here leaves the lambda only, and the loop below goes on.
    std::function<void()> arrange;
  } kCases[] = {
      {"~/.ssh a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), ssh.c_str()), 0); }},
      {"authorized_keys a link", [&] {
         ASSERT_EQ(mkdir(ssh.c_str(), 0700), 0);
         ASSERT_EQ(symlink((elsewhere + "/authorized_keys").c_str(), (ssh + "/authorized_keys").c_str()), 0);
       }},
      {"home of another user", [&] { ASSERT_EQ(chown(account_.home.c_str(), kUnowned, kUnowned), 0); }},
      {"home writable by its group", [&] { ASSERT_EQ(chmod(account_.home.c_str(), 0775), 0); }},
      {"~/.ssh of another user", [&] {
         ASSERT_EQ(mkdir(ssh.c_str(), 0700), 0);
         ASSERT_EQ(chown(ssh.c_str(), kUnowned, kUnowned), 0);
       }},
  };
  // The cases share one home. Each round ends by removing ~/.ssh, which takes away a link and not
  // its target, and by restoring owner and mode, so that no case is refused for what an earlier
  // one arranged.
  for (const auto& c : kCases) {
    c.arrange();
    EXPECT_FALSE(Add("ssh-ed25519 AAAA evil")) << c.name;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_UNSAFE_PATH) << c.name;
    std::string text;
    bool exists = false;
    EXPECT_FALSE(ReadUserFile(account_, ".ssh/authorized_keys", &text, &exists)) << c.name;
    EXPECT_EQ(root_.Read("elsewhere/authorized_keys"), "kept\n") << c.name;
    // Put the home back as it was.
    ASSERT_EQ(system(("rm -rf " + ssh).c_str()), 0);
    ASSERT_EQ(chown(account_.home.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(account_.home.c_str(), 0755), 0);
  }
  // The same call succeeds once the home is restored, so the refusals came from the arrangements
  // and not from the fixture.
  EXPECT_TRUE(Add("ssh-ed25519 AAAA fine"));
}

// The write runs with the user's identity: a user's home writable only by
// that user is written as that user, owned by them.
// A failure on the user's thread comes back to the caller with its errno
// logged once, and the C boundary names the line that decided it.
TEST_F(UserFilesTest, AFailureOnTheUsersThreadKeepsItsCause) {
  // A missing home is an I/O failure, not an unsafe path, and so has a different code from the
  // cases above.
  ASSERT_EQ(rmdir(account_.home.c_str()), 0);
  LogCapture log;
  EXPECT_FALSE(Add("ssh-ed25519 AAAA one"));
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
  EXPECT_STREQ(OLIBCErrorGetFile(), "user_files.cpp");
  EXPECT_EQ(log.Count("No such file or directory"), 1);
  EXPECT_EQ(log.Count(account_.home), 1);
  // Together with the counts above: cause and path share the one line logged, and no caller on the
  // way back logs the failure again.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(UserFilesTest, TheFilesBelongToTheUser) {
  account_.uid = kUnowned;
  account_.gid = kUnowned;
  ASSERT_EQ(chmod(root_.dir().c_str(), 0755), 0);  // the way to the home
  ASSERT_EQ(chown(account_.home.c_str(), kUnowned, kUnowned), 0);
  ASSERT_EQ(chmod(account_.home.c_str(), 0700), 0);
  ASSERT_TRUE(Add("ssh-ed25519 AAAA mine")) << OLIBCErrGet();
  struct stat st;
  ASSERT_EQ(stat((account_.home + "/.ssh/authorized_keys").c_str(), &st), 0);
  // Root could have written here as well; the owner is what shows which identity created the file.
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUnowned));
  ASSERT_EQ(stat((account_.home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUnowned));
  // The calling thread is still root.
  EXPECT_EQ(mkdir(root_.Path("still-root").c_str(), 0700), 0);
  // A new directory belongs to the identity of the thread that makes it, so uid 0 shows that the
  // user's identity did not stay on the caller.
  ASSERT_EQ(stat(root_.Path("still-root").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace orva
