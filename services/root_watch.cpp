/*
 * Turns inotify events into change counts, so that values derived from files can be reused until a
 * file changes. Watch() registers a directory, Drain() adds queued events to the counts, and
 * Version() reports them per path. WatchedVersions stores such counts and later compares them, so
 * Drain() has to run before the comparison.
 */
#include "services/root_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/process_id.h"

namespace orva {
namespace {

// IN_ONLYDIR makes watching a non-directory fail with ENOTDIR, one of the errors on which
// WatchedVersions::Add moves to the parent.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
constexpr uint32_t kLostMask = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_UNMOUNT;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

RootWatch::RootWatch()
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), owner_(util::CurrentProcessId()) {}

// Asked on every read of a platform file: no system call.
bool RootWatch::Usable() const { return fd_.valid() && owner_ == util::CurrentProcessId(); }

bool RootWatch::Watch(const std::string& dir) {
  if (!Usable()) {
    errno = EBADF;
    return false;
  }
  if (wd_by_dir_.count(dir) != 0) return true;
  int wd = inotify_add_watch(fd_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return false;
  dirs_by_wd_[wd] = dir;
  wd_by_dir_[dir] = wd;
  return true;
}

bool RootWatch::Covered(const std::string& path) const {
  return Usable() && wd_by_dir_.count(DirOf(path)) != 0;
}

bool RootWatch::Pending() const {
  int queued = 0;
  // A failed query counts as pending, so that changes are not missed.
  return Usable() && (ioctl(fd_.get(), FIONREAD, &queued) != 0 || queued > 0);
}

void RootWatch::Drain() {
  if (!Usable()) return;
  int queued = 0;
  // Asking for the queued size is cheaper than a read that finds nothing,
  // the usual answer.
  if (ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0) return;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      ++total_;
      if ((event->mask & kLostMask) != 0) {
        // An overflow does not tell which files changed, so the epoch moves every version, even of
        // paths without a count.
        ++epoch_;
        auto it = dirs_by_wd_.find(event->wd);
        // In these cases the kernel has dropped the watch; forgetting it lets a later Watch() add
        // a new one.
        if (it != dirs_by_wd_.end() && (event->mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
          wd_by_dir_.erase(it->second);
          dirs_by_wd_.erase(it);
        }
        continue;
      }
      auto it = dirs_by_wd_.find(event->wd);
      if (it == dirs_by_wd_.end()) continue;
      // An event inside a directory counts for the directory and, when it carries a name, for that
      // file too.
      ++versions_[it->second];
      if (event->len > 0) {
        const std::string& dir = it->second;
        ++versions_[(dir == "/" ? std::string() : dir) + "/" + event->name];
      }
    }
  }
}

uint64_t RootWatch::Version(const std::string& path) const {
  auto it = versions_.find(path);
  // The path's count sits above the low 32 bits and the epoch below: count 2 with epoch 1 gives
  // 0x200000001.
  return epoch_ + (it != versions_.end() ? it->second : 0) * 0x100000000ull;
}

void WatchedVersions::Add(RootWatch& watch, const std::string& path, bool is_dir) {
  // A directory that does not exist yet is seen appearing in its parent.
  std::string dir = is_dir ? path : DirOf(path);
  std::string tracked = path;
  // Climbs to the nearest existing directory and tracks the missing child: for /r/a/b/f without
  // /r/a, it watches /r and records /r/a, whose creation then shows as a change.
  while (!watch.Watch(dir)) {
    if (dir == "/" || (errno != ENOENT && errno != ENOTDIR)) {
      exact = false;
      return;
    }
    tracked = dir;
    dir = DirOf(dir);
  }
  paths.emplace_back(tracked, watch.Version(tracked));
  total = watch.total();
}

bool WatchedVersions::Current(const RootWatch& watch) const {
  if (!exact || !watch.Usable()) return false;
  if (watch.total() == total) return true;  // no event at all since
  // Something changed, but perhaps elsewhere, so each recorded path is compared.
  for (const auto& p : paths) {
    if (watch.Version(p.first) != p.second) return false;
  }
  return true;
}

}  // namespace orva
