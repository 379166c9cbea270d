/*
 * Links listening sockets to the processes of a control group. ProcessesOfGroup walks the group's
 * directories for process ids, SocketInodesOf reads those processes' descriptor links for socket
 * inodes, and SocketsHeldBy keeps the sockets whose inode is among them. Whatever cannot be opened
 * adds nothing, so results may be incomplete without an error.
 */
#include "services/process_sockets.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "services/file_util.h"

namespace orva {
namespace {

constexpr char kCgroupMount[] = "/sys/fs/cgroup";
constexpr char kSocketPrefix[] = "socket:[";
// A unit's group tree is shallow; this bounds a walk of a strange one.
constexpr int kMaxGroupDepth = 8;

void CollectGroup(const std::string& dir, int depth, std::vector<pid_t>* out) {
  std::string text;
  bool exists = false;
  // A group removed meanwhile has no processes; an unreadable one (logged)
  // is taken as none.
  if (ReadFileIfExists(dir + "/cgroup.procs", &text, &exists).ok() && exists) {
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      // strtol() stops at the newline. The kernel lists a process outside the reader's pid
      // namespace as 0, which is dropped.
      long pid = strtol(text.c_str() + pos, nullptr, 10);
      if (pid > 0) out->push_back(static_cast<pid_t>(pid));
    }
  }
  if (depth >= kMaxGroupDepth) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected and the directory closed before recursing, so one directory stream is open
  // at a time, whatever the depth.
  std::vector<std::string> children;
  while (struct dirent* e = readdir(d)) {
    if (e->d_type == DT_DIR && e->d_name[0] != '.') children.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& child : children) CollectGroup(dir + "/" + child, depth + 1, out);
}

}  // namespace

std::vector<pid_t> ProcessesOfGroup(const std::string& group) {
  std::vector<pid_t> pids;
  // Keeps the path below the mount. Any ".." is refused, even inside a name such as "a..b".
  if (group.empty() || group[0] != '/' || group.find("..") != std::string::npos) return pids;
  CollectGroup(kCgroupMount + group, 0, &pids);
  return pids;
}

std::set<uint64_t> SocketInodesOf(const std::vector<pid_t>& pids) {
  std::set<uint64_t> inodes;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // The process may have exited since it was listed, or its descriptors may not be readable by
    // this one.
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[64];
      // readlink() adds no terminator, so one byte is kept for it. A link "socket:[12345]" passes
      // the prefix test and yields inode 12345, the number ending at the bracket.
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (strncmp(target, kSocketPrefix, sizeof kSocketPrefix - 1) == 0) {
        inodes.insert(strtoull(target + sizeof kSocketPrefix - 1, nullptr, 10));
      }
    }
    closedir(d);
  }
  return inodes;
}

std::vector<ListeningSocket> SocketsHeldBy(const std::vector<ListeningSocket>& sockets,
                                           const std::vector<pid_t>& pids) {
  const std::set<uint64_t> held = SocketInodesOf(pids);
  std::vector<ListeningSocket> out;
  for (const ListeningSocket& s : sockets) {
    if (held.count(s.inode) != 0) out.push_back(s);
  }
  return out;
}

}  // namespace orva
