/*
 * Runs ListDirectory() on a real temporary directory and checks the order, the replacement of old
 * contents and the error codes.
 */
#include "util/dir_list.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>

#include "gtest/gtest.h"
#include "util/test_dir.h"

namespace orva::util {
namespace {

TEST(ListDirectoryTest, NamesSortedWithoutDotsAndErrnoWhenNoDirectory) {
  TempDir dir;
  // Created out of order on purpose; '.' sorts before the letters, so ".hidden" must come first.
  for (const char* name : {"b.so", ".hidden", "a", "c.d"}) std::ofstream(dir.path() + "/" + name);
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  // An old element shows that the result replaces the vector's contents and is not appended to
  // them.
  std::vector<std::string> names = {"stale"};
  ASSERT_EQ(ListDirectory(dir.path(), &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b.so", "c.d", "sub"}));

  ASSERT_EQ(ListDirectory(dir.path() + "/sub", &names), 0);
  EXPECT_TRUE(names.empty());
  names = {"kept"};
  EXPECT_EQ(ListDirectory(dir.path() + "/missing", &names), -ENOENT);
  EXPECT_EQ(ListDirectory(dir.path() + "/a", &names), -ENOTDIR);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});  // untouched on failure
}

}  // namespace
}  // namespace orva::util
