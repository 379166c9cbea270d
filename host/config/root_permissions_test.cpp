/*
 * Builds a throwaway directory tree for each table row, gives one directory in it a mode or owner,
 * and checks whether CheckRootPermissions accepts the root. Rows with an empty `says` must pass;
 * the others must fail with an error that holds both the directory's path and that text.
 */
#include "host/config/root_permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace orva_host {
namespace {

TEST(CheckRootPermissions, RefusesDirectoriesOthersMayChange) {
  const struct {
    const char* name;
    const char* dir;  // relative; "" the root itself
    mode_t mode;
    bool other_owner;
    const char* says;  // "" when accepted
  } kCases[] = {
      {"private", "", 0700, false, ""},
      {"readable by all", "etc", 0755, false, ""},
      {"the root writable by others", "", 0777, false, "writable by others"},
      {"etc writable by its group", "etc", 0775, false, "writable by its group"},
      {"snapshots writable by others", "var/lib/snapshots", 0703, false, "writable by others"},
      {"snapshots owned by another user", "var/lib/snapshots", 0700, true,
       "is owned by user 65534"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = ::testing::TempDir() + "orva-root-perm-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    const std::string root = tmpl;
    for (const char* d : {"/etc", "/var", "/var/lib", "/var/lib/snapshots"}) {
      ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    }
    const std::string path = *c.dir == '\0' ? root : root + "/" + c.dir;
    // Set by chmod, since the umask would cut a mode given to mkdir: with umask 022, 0777 would
    // arrive as 0755.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    uid_t owner = geteuid();
    if (c.other_owner) {
      // GTEST_SKIP leaves the whole test, not just this row, so the row that needs root stands
      // last.
      if (geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
      // A group of -1 leaves the group unchanged.
      ASSERT_EQ(chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    }
    std::string error;
    EXPECT_EQ(CheckRootPermissions(root, owner, &error), *c.says == '\0') << error;
    if (*c.says != '\0') {
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // Children come before parents, because rmdir removes only empty directories.
    for (const char* d : {"/var/lib/snapshots", "/var/lib", "/var", "/etc", ""}) {
      rmdir((root + d).c_str());
    }
  }
}

}  // namespace
}  // namespace orva_host
