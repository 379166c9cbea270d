/*
 * Exercises the durable writes on real files in a temporary directory, comparing content,
 * permission bits and the directory's full list of names. That list is what shows that neither a
 * success nor a failure leaves a temporary file behind. Crashes are not simulated; leftovers are
 * made by hand with names of the right and nearly right form.
 */
#include "util/durable_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "util/dir_list.h"
#include "util/test_dir.h"

namespace orva::util {
namespace {

// A file that cannot be opened reads as empty, the same as an empty one.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits; 0 stands for a failed stat().
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_EQ(ListDirectory(dir, &names), 0);
  return names;
}

TEST(CreateFileIfMissingTest, MakesTheWholeFileOnceAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir.path() + "/token";
  bool created = false;
  ASSERT_EQ(CreateFileIfMissing(path, "first\n", 0600, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // Finding the file there is a success, told apart only by created; content and mode of the first
  // call must both survive.
  ASSERT_EQ(CreateFileIfMissing(path, "second\n", 0644, &created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(Read(path), "first\n");
  // A link, even a dangling one, is something there: never followed.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
  ASSERT_EQ(CreateFileIfMissing(link, "x", 0600, &created), 0);
  EXPECT_FALSE(created);
  // Had the link been followed, its missing target would now exist.
  EXPECT_EQ(access((dir.path() + "/nowhere").c_str(), F_OK), -1);
  // No temporary file is left behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"link", "token"}));
  // The parent is missing, so the first check finds nothing there and making the temporary file is
  // what fails.
  EXPECT_EQ(CreateFileIfMissing(dir.path() + "/no/such/dir", "x", 0600, &created), -ENOENT);
}

TEST(ReplaceFileAtomicallyTest, KeepsModeAbandonsOnAFailedCheckAndRefusesADirectory) {
  TempDir dir;
  const std::string path = dir.path() + "/conf";
  ASSERT_EQ(ReplaceFileAtomically(path, "one", 0640), 0);
  EXPECT_EQ(ModeOf(path), 0640u);
  // Set to a mode that differs from both the first 0640 and the 0644 passed next, so the later
  // check can tell which one was used.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::string checked;
  ASSERT_EQ(ReplaceFileAtomically(path, "two", 0644,
                                  [&](const std::string& temp) {
                                    // Reading the file inside the check shows that the content is
                                    // complete before the target is replaced.
                                    checked = Read(temp);
                                    return true;
                                  }),
            0);
  EXPECT_EQ(checked, "two");
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);  // the existing file's mode, not `new_mode`

  EXPECT_EQ(ReplaceFileAtomically(path, "three", 0644, [](const std::string&) { return false; }),
            -ECANCELED);
  EXPECT_EQ(Read(path), "two");
  ASSERT_EQ(mkdir((dir.path() + "/d").c_str(), 0700), 0);
  EXPECT_EQ(ReplaceFileAtomically(dir.path() + "/d", "x", 0644), -EISDIR);
  // Covers both failures: the refused check removed its temporary file, and the directory was
  // turned down before one was made.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"conf", "d"}));
}

TEST(StrayTempFilesTest, OnlyTheTargetsLeftoversAreRemoved) {
  TempDir dir;
  const std::string path = dir.path() + "/admin.token";
  // In order: a true leftover of the target, one of another target, one whose suffix is a single
  // character, and one without the leading dot. Only the first may go.
  for (const char* name : {".admin.token.tmp.AbC123", ".other.tmp.XyZ789", ".admin.token.tmp.x",
                           "admin.token.tmp.AbC123"}) {
    std::ofstream(dir.path() + "/" + name) << "partial";
  }
  EXPECT_TRUE(IsTempFileName(".admin.token.tmp.AbC123"));
  EXPECT_TRUE(IsTempFileName(".admin.token.tmp.AbC123", "admin.token"));
  EXPECT_FALSE(IsTempFileName(".other.tmp.XyZ789", "admin.token"));
  EXPECT_FALSE(IsTempFileName(".admin.token.tmp.x"));
  EXPECT_FALSE(IsTempFileName("admin.token.tmp.AbC123"));
  // Has 11 characters where the shortest accepted name has 13: there is no target name between the
  // dot and the infix.
  EXPECT_FALSE(IsTempFileName(".tmp.AbC123"));
  RemoveStrayTempFilesOf(path);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".admin.token.tmp.x", ".other.tmp.XyZ789",
                                                         "admin.token.tmp.AbC123"}));
  ASSERT_EQ(CreateFileIfMissing(path, "t", 0600), 0);
  ASSERT_EQ(RemoveFileDurably(path), 0);
  // Removing is repeatable: a missing file counts as success.
  EXPECT_EQ(RemoveFileDurably(path), 0);  // already gone
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(PathPartsTest, DirNameAndBaseName) {
  EXPECT_EQ(DirName("/a/b"), "/a");
  // The root keeps its slash; cutting at position 0 would give an empty directory name.
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(BaseName("b"), "b");
}

}  // namespace
}  // namespace orva::util
