/*
 * Runs LoadOrCreateAdminToken() against real files in a temporary directory that each test gets
 * for itself. The cases cover creation with its modes, refusal by mode and by content, and
 * recovery from a leftover temporary file.
 */
#include "host/auth/admin_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace orva_host {
namespace {

class AdminTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/orva-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(AdminTokenTest, CreatesPrivateFileOnceThenReadsIt) {
  const std::string path = dir_ + "/var/lib/webapi/admin.token";
  std::string token, error;
  bool created = false;
  ASSERT_TRUE(LoadOrCreateAdminToken(path, &token, &created, &error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(token.size(), kAdminTokenHexLength);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/var/lib/webapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second call finds the file and must return its token, not make another.
  std::string again;
  ASSERT_TRUE(LoadOrCreateAdminToken(path, &again, &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again, token);
}

TEST_F(AdminTokenTest, RefusesReadableOrMalformedFiles) {
  const std::string path = dir_ + "/admin.token";
  std::ofstream(path) << std::string(64, 'a') << "\n";
  std::string token, error;
  bool created = false;
  // The content is valid, so only the mode can cause the refusal; the same file passes below once
  // it is 0600.
  chmod(path.c_str(), 0644);
  EXPECT_FALSE(LoadOrCreateAdminToken(path, &token, &created, &error));
  EXPECT_EQ(error.find(std::string(64, 'a')), std::string::npos) << "token in error text";
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(LoadOrCreateAdminToken(path, &token, &created, &error)) << error;

  // Opening truncates the file but keeps its mode 0600, so this refusal comes from the content.
  std::ofstream(path) << "short\n";
  EXPECT_FALSE(LoadOrCreateAdminToken(path, &token, &created, &error));
}

// A start cut off while it made the token leaves at most a temporary file
// beside it, never an empty token file: the next start removes the leftover
// and makes the token.
TEST_F(AdminTokenTest, AnInterruptedCreationLeavesNoTokenFileAndIsCleanedUp) {
  const std::string path = dir_ + "/admin.token";
  // A dot, the token file's name, ".tmp." and six characters: the form in which a leftover is
  // recognised.
  std::ofstream(dir_ + "/.admin.token.tmp.Ab12Cd") << "half";
  std::string token, error;
  bool created = false;
  ASSERT_TRUE(LoadOrCreateAdminToken(path, &token, &created, &error)) << error;
  EXPECT_TRUE(created);
  std::ifstream in(path);
  std::string on_disk;
  // getline() drops the newline that the file holds after the token.
  std::getline(in, on_disk);
  EXPECT_EQ(on_disk, token);
  EXPECT_NE(access((dir_ + "/.admin.token.tmp.Ab12Cd").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orva_host
