/*
 * Maps a system user to a role by comparing the user's group ids with the ids of the two
 * configured groups. The lookups use the reentrant database calls with buffers local to each call,
 * so threads share no state here. Nothing is cached: a changed membership counts at the next call.
 */
#include "host/auth/account_roles.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace orva_host {
namespace {

// Bounds the array that getgrouplist() can make GroupsOf() allocate.
constexpr int kMaxGroups = 65536;

size_t BufferSize(int name) {
  const long size = sysconf(name);
  // sysconf() gives -1 when the system names no limit; the size is only a first try, which the
  // callers double on ERANGE.
  return size > 0 ? static_cast<size_t>(size) : 16384;
}

// The id of group `name`; false when there is no such group.
bool GroupId(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  std::vector<char> buffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
  group entry;
  group* found = nullptr;
  // Doubling ends at 16 MiB: from 16384 bytes that is ten steps. An entry still too large leaves
  // `found` null and counts as missing.
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

// The user database's entry of `user`, its strings in `*buffer`; null for
// an unknown user.
passwd* FindUser(const std::string& user, passwd* entry, std::vector<char>* buffer) {
  buffer->resize(BufferSize(_SC_GETPW_R_SIZE_MAX));
  passwd* found = nullptr;
  while (getpwnam_r(user.c_str(), entry, buffer->data(), buffer->size(), &found) == ERANGE &&
         buffer->size() < (1u << 24)) {
    buffer->resize(buffer->size() * 2);
  }
  return found;
}

// Every group `user` belongs to; false for an unknown user.
bool GroupsOf(const std::string& user, std::vector<gid_t>* groups) {
  std::vector<char> buffer;
  passwd entry;
  const passwd* found = FindUser(user, &entry, &buffer);
  if (found == nullptr) return false;
  int count = 64;
  groups->resize(static_cast<size_t>(count));
  // When the array is too small, glibc puts the needed number in `count`: with 100 groups the
  // first call fails at 64 and the second fits. On success `count` is the number found, hence the
  // final resize.
  while (getgrouplist(user.c_str(), found->pw_gid, groups->data(), &count) < 0) {
    if (count > kMaxGroups) return false;
    groups->resize(static_cast<size_t>(count));
  }
  groups->resize(static_cast<size_t>(count));
  return true;
}

}  // namespace

bool IsSystemUser(const std::string& user) {
  std::vector<char> buffer;
  passwd entry;
  return !user.empty() && FindUser(user, &entry, &buffer) != nullptr;
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::kAdministrator:
      return "administrator";
    case Role::kViewer:
      return "viewer";
    case Role::kNone:
      break;
  }
  return "none";
}

Role RoleOfUser(const std::string& user, const RoleGroups& role_groups) {
  std::vector<gid_t> groups;
  if (user.empty() || !GroupsOf(user, &groups)) return Role::kNone;
  const auto member = [&groups](const std::string& name) {
    gid_t gid;
    return GroupId(name, &gid) && std::find(groups.begin(), groups.end(), gid) != groups.end();
  };
  // Asked first, so that a member of both groups becomes administrator.
  if (member(role_groups.administrators)) return Role::kAdministrator;
  if (member(role_groups.viewers)) return Role::kViewer;
  return Role::kNone;
}

}  // namespace orva_host
