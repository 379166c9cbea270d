// One inotify instance of a Platform that tells which files of the watched
// directories changed since a memo of them was taken, so that something
// derived from those files (a parsed configuration, the SSH daemon's view)
// is computed again only after a change, by any process.
//
// Exactness: the kernel queues an event inside the writer's own system
// call, so a Drain() after a write returns sees it. A memo is exact when
// its directories were watched before its files were read and its
// Versions() were taken after the watch was added and before the read.
//
// Where no watch can be had (inotify refused, a forked child, which must
// not take its parent's events) nothing is covered and callers read afresh
// every time; a directory that does not exist yet is seen appearing in its
// parent.
//
// Not thread-safe: the owning Platform serialises every call.
#ifndef ORVA_SERVICES_ROOT_WATCH_H_
#define ORVA_SERVICES_ROOT_WATCH_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "util/scoped_fd.h"

namespace orva {

class RootWatch {
 public:
  RootWatch();
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  // Watches directory `dir` (absolute, no trailing '/'); true when it is
  // watched now or already was.
  bool Watch(const std::string& dir);
  // Whether `path`'s directory is watched (so its changes are seen).
  bool Covered(const std::string& path) const;

  // Whether events are queued (one system call; safe beside a Drain).
  bool Pending() const;

  // Reads the queued events (never waits). After an overflow or the loss of
  // a watched directory every version moves.
  void Drain();

  // The change count of `path` (a file in a watched directory, or a watched
  // directory itself, which counts every change inside it): equal counts
  // mean no change in between. Call Drain() first.
  uint64_t Version(const std::string& path) const;

  // Whether this process owns a working instance (a forked child shares
  // its parent's and must not read it).
  bool Usable() const;

  // Every event and loss seen so far: equal counts mean nothing changed.
  uint64_t total() const { return total_; }

  // The file descriptor (readable when events are queued), -1 without one.
  int fd() const { return fd_.get(); }

 private:
  util::ScopedFd fd_;
  pid_t owner_;
  uint64_t epoch_ = 0;  // moves every version at once
  uint64_t total_ = 0;
  std::unordered_map<int, std::string> dirs_by_wd_;
  std::unordered_map<std::string, int> wd_by_dir_;
  std::unordered_map<std::string, uint64_t> versions_;
};

// A set of paths and their versions when a derived value was computed.
struct WatchedVersions {
  std::vector<std::pair<std::string, uint64_t>> paths;
  bool exact = true;  // false when a path was not covered: always stale
  uint64_t total = UINT64_MAX;  // the watch's total when the last path was added

  // Records `path`'s version in `watch` (watching its directory first).
  void Add(RootWatch& watch, const std::string& path, bool is_dir = false);
  // Whether nothing recorded changed since.
  bool Current(const RootWatch& watch) const;
};

}  // namespace orva

#endif  // ORVA_SERVICES_ROOT_WATCH_H_
