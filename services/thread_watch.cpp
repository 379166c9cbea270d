#include "services/thread_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "util/scoped_fd.h"

namespace orva {
namespace {

// At most this many threads of the process have an instance of their own;
// the others ask the shared one. Instances count against a limit per user
// (128 by default), which the host shares with every other daemon of its
// user, systemd among them.
constexpr int kMaxOwnWatches = 32;
std::atomic<int> g_own_watches{0};

struct OwnWatch {
  uint64_t serial = 0;
  util::ScopedFd fd;
  size_t dirs = 0;  // the shared watch's beginnings copied so far
  bool counted = false;

  ~OwnWatch() { Release(); }
  // An instance of its own, when the cap and the kernel allow one.
  void Open() {
    if (g_own_watches.fetch_add(1, std::memory_order_relaxed) >= kMaxOwnWatches) {
      g_own_watches.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    counted = true;
    fd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));  // refused: the shared one, always
    if (!fd.valid()) Release();
  }
  void Release() {
    fd.Reset();
    if (counted) g_own_watches.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
  }
};

thread_local OwnWatch t_own;

// Reads of one call: events arriving meanwhile are the next call's.
constexpr int kMaxReads = 16;

}  // namespace

bool ThreadWatch::SawNothing(uint64_t serial, const RootWatch& watch, std::shared_mutex& mu) {
  OwnWatch& own = t_own;
  if (own.serial != serial) {
    own.serial = serial;
    own.Release();
    own.Open();
    own.dirs = 0;
  }
  if (!own.fd.valid()) return false;
  bool nothing = true;
  if (own.dirs != watch.watched_count()) {
    std::vector<std::string> dirs;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      watch.WatchedSince(own.dirs, &dirs);
    }
    for (const std::string& dir : dirs) {
      // A directory gone meanwhile is lost by the shared watch as well, and
      // begins again there once it is back.
      if (inotify_add_watch(own.fd.get(), dir.c_str(), RootWatch::kEventMask) < 0 &&
          errno != ENOENT && errno != ENOTDIR) {
        own.Release();
        return false;
      }
    }
    own.dirs += dirs.size();
    nothing = false;
  }
  int queued = 0;
  if (ioctl(own.fd.get(), FIONREAD, &queued) != 0) return false;
  if (queued > 0) {
    nothing = false;
    alignas(struct inotify_event) char buf[4096];
    for (int i = 0; i < kMaxReads; ++i) {
      const ssize_t n = read(own.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  return nothing;
}

}  // namespace orva
