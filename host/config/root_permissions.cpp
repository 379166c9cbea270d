/*
 * Walks a fixed list of directories, the root first, and stops at the first that fails, so *error
 * describes a single path. A missing directory, the root included, is passed over.
 */
#include "host/config/root_permissions.h"

#include <sys/stat.h>

#include <cerrno>

namespace orva_host {

bool CheckRootPermissions(const std::string& root, uid_t owner, std::string* error) {
  static const char* const kManagedDirs[] = {
      "",           "etc",          "etc/ssh",           "etc/ssh/sshd_config.d", "etc/firewall",
      "var/lib/services", "var/lib/snapshots", "var/lib/ssh", "var/lib/webapi"};
  for (const char* dir : kManagedDirs) {
    const std::string path = *dir == '\0' ? root : root + "/" + dir;
    struct stat st;
    // lstat: a link standing in for a directory is checked as what it is.
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // made by the seeding, with safe modes
      *error = "cannot check platform directory " + path;
      return false;
    }
    // For a link, stat overwrites `st`, so the checks below judge its target. A dangling link is
    // an error here, not a skipped directory.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      *error = "cannot check platform directory " + path;
      return false;
    }
    if (st.st_uid != owner) {
      *error = "platform directory " + path + " is owned by user " + std::to_string(st.st_uid) +
               ", not by the host's user " + std::to_string(owner);
      return false;
    }
    // Mode 0755 passes, 0775 is reported as writable by its group, and 0777 as writable by others.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *error = "platform directory " + path + " is writable by " +
               ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + "; refused";
      return false;
    }
  }
  return true;
}

}  // namespace orva_host
