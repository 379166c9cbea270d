#include "services/change_watch.h"

#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>
#include <unordered_set>

namespace orva {
namespace {

// Everything that can change a stamp or what a path names. Self events and
// an overflowed queue cannot be narrowed down: they reset the whole watch.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kResetMask =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::atomic<int> g_watching{0};
std::atomic<unsigned> g_fork_generation{0};

void OnForkChild() {
  // Only the forking thread lives on, holding a copy of its parent's fd.
  g_watching.store(0, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, OnForkChild);

struct Remembered {
  FileStamp stamp;
  bool exists = false;
};

class ThreadWatch {
 public:
  ThreadWatch() : fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {}
  ~ThreadWatch() { Close(); }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  void BeginCall(const std::string& root) {
    unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != fork_generation_) {
      // The parent still reads this inotify instance: let go of it only.
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      Forget();
      fork_generation_ = generation;
    }
    if (root != root_) {
      Close();
      root_ = root;
      prefix_ = root == "/" ? "" : root;
      unavailable_ = false;
    }
    stale_ = true;
  }

  void SyncPoint() { stale_ = true; }

  bool Lookup(const std::string& path, FileStamp* stamp, bool* exists) {
    if (fd_ < 0 || !Drained()) return false;
    auto it = stamps_.find(path);
    if (it == stamps_.end()) return false;
    *stamp = it->second.stamp;
    *exists = it->second.exists;
    return true;
  }

  bool Cover(const std::string& path) {
    if (root_.empty() || !Open() || !Drained()) return false;
    if (path.size() <= prefix_.size() + 1 || path.compare(0, prefix_.size(), prefix_) != 0 ||
        path[prefix_.size()] != '/' || path.find("/.") != std::string::npos ||
        path.find("//") != std::string::npos) {
      return false;
    }
    if (!Watch(prefix_.empty() ? std::string("/") : prefix_)) return false;
    for (size_t slash = path.find('/', prefix_.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (!Watch(path.substr(0, slash))) return false;
    }
    return true;
  }

  void Remember(const std::string& path, const FileStamp& stamp, bool exists) {
    if (fd_ < 0) return;
    Remembered& r = stamps_[path];
    r.stamp = stamp;
    r.exists = exists;
  }

  bool Active() const { return fd_ >= 0; }

 private:
  bool Open() {
    if (fd_ >= 0) return true;
    if (unavailable_) return false;  // until the root changes: no retry per call
    if (g_watching.fetch_add(1, std::memory_order_relaxed) >= kMaxWatchingThreads) {
      g_watching.fetch_sub(1, std::memory_order_relaxed);
      unavailable_ = true;
      return false;
    }
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      g_watching.fetch_sub(1, std::memory_order_relaxed);
      unavailable_ = true;
      return false;
    }
    stale_ = false;  // nothing remembered yet
    return true;
  }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      g_watching.fetch_sub(1, std::memory_order_relaxed);
      fd_ = -1;
    }
    Forget();
  }

  void Forget() {
    dirs_.clear();
    stamps_.clear();
  }

  bool Watch(const std::string& dir) {
    if (dirs_.count(dir) != 0) return true;
    if (inotify_add_watch(fd_, dir.c_str(), kWatchMask) < 0) return false;
    dirs_.insert(dir);
    return true;
  }

  // Reads what the kernel queued since the last drain, if a sync point came
  // since. False when the watch had to be dropped.
  bool Drained() {
    if (!stale_) return true;
    stale_ = false;
    // Asking for the queued size is a little cheaper than a read that
    // finds nothing, which is the usual answer.
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0) {
      Close();
      return false;
    }
    if (queued == 0) return true;
    bool changed = false, reset = false;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        reset = true;
        break;
      }
      changed = true;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buf + off);
        if ((event->mask & kResetMask) != 0) reset = true;
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (reset) {
      Close();
      return false;
    }
    if (changed) stamps_.clear();
    return true;
  }

  int fd_ = -1;
  unsigned fork_generation_;
  bool stale_ = false;
  bool unavailable_ = false;
  std::string root_;
  std::string prefix_;  // the root without a trailing '/'
  std::unordered_set<std::string> dirs_;
  std::unordered_map<std::string, Remembered> stamps_;
};

ThreadWatch& TheWatch() {
  thread_local ThreadWatch watch;
  return watch;
}

}  // namespace

void ChangeWatchBeginCall(const std::string& root) { TheWatch().BeginCall(root); }

void ChangeWatchSyncPoint() { TheWatch().SyncPoint(); }

bool ChangeWatchLookup(const std::string& path, FileStamp* stamp, bool* exists) {
  return TheWatch().Lookup(path, stamp, exists);
}

bool ChangeWatchCover(const std::string& path) { return TheWatch().Cover(path); }

void ChangeWatchRemember(const std::string& path, const FileStamp& stamp, bool exists) {
  TheWatch().Remember(path, stamp, exists);
}

bool ChangeWatchActive() { return TheWatch().Active(); }

}  // namespace orva
