// Opening a root: which Platform the exported functions work on, and what
// happens once when a root is opened (stray temporary files removed, the
// port registry brought in line with sshd_config).
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/ssh_conf_store.h"

namespace orva {
namespace {

struct OpenRoots {
  std::mutex mu;
  std::shared_ptr<Platform> explicit_platform;  // ORVAPlatformSetRoot's
  std::string env_value;                        // the $ORVA_ROOT last opened ...
  std::shared_ptr<Platform> env_platform;       // ... and its platform
};

OpenRoots& Roots() {
  static OpenRoots* roots = new OpenRoots;  // never destroyed: used until exit
  return *roots;
}

// Bumped (under the mutex) by every ORVAPlatformSetRoot, so that a call
// finds the platform in its thread's copy without the lock.
std::atomic<uint64_t> g_generation{1};

// What every open does at once; the SSH daemon's part (ReconcileSshdAtOpen)
// runs `sshd -T`, a process start, and may be left to the caller.
void ReconcileFiles(Platform& platform) {
  platform.backend().services->Open(platform);
  for (const char* const* dir = kWrittenDirs; *dir != nullptr; ++dir) {
    RemoveStrayTempFiles(platform.Path(*dir));
  }
}

void Reconcile(Platform& platform) {
  ReconcileFiles(platform);
  ReconcileSshdAtOpen(platform);
}

int32_t SetRoot(const char* dir, bool reconcile_sshd) {
  if (dir == nullptr) {
    RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no platform root given"));
    return -1;
  }
  std::shared_ptr<Platform> opened = Platform::Open(dir);
  if (opened == nullptr) return -1;
  // Interrupted writes of an earlier process are cleaned at every explicit
  // open, since that is when a host restarts on a root.
  if (reconcile_sshd) {
    Reconcile(*opened);
  } else {
    ReconcileFiles(*opened);
  }
  OpenRoots& roots = Roots();
  std::lock_guard<std::mutex> lock(roots.mu);
  roots.explicit_platform = std::move(opened);
  g_generation.fetch_add(1, std::memory_order_release);
  return 0;
}

struct ThreadCopy {
  uint64_t generation = 0;
  std::shared_ptr<Platform> platform;
  std::shared_ptr<Platform> previous;  // kept for a call that began with it
};

ThreadCopy& Mine() {
  thread_local ThreadCopy mine;
  OpenRoots& roots = Roots();
  if (mine.generation != g_generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(roots.mu);
    mine.previous = std::move(mine.platform);
    mine.platform = roots.explicit_platform;
    mine.generation = g_generation.load(std::memory_order_relaxed);
  }
  return mine;
}

}  // namespace

namespace {

// The calling thread's ORVAPlatformBeginRead() scopes: whether the first
// call inside them has looked at the watch already.
struct ReadScope {
  int depth = 0;
  bool looked = false;
};
thread_local ReadScope t_read;

}  // namespace

bool InReadScope() { return t_read.depth > 0; }

Platform* CurrentPlatformForCall() {
  ThreadCopy& mine = Mine();
  if (mine.platform == nullptr) return CurrentPlatform().get();  // $ORVA_ROOT's: kept by Roots()
  if (t_read.depth == 0 || !t_read.looked) {
    mine.platform->BeginCall();
    t_read.looked = t_read.depth > 0;
  }
  return mine.platform.get();
}

std::shared_ptr<Platform> CurrentPlatform() {
  ThreadCopy& mine = Mine();
  OpenRoots& roots = Roots();
  if (mine.platform != nullptr) {
    mine.platform->BeginCall();
    return mine.platform;
  }

  std::lock_guard<std::mutex> lock(roots.mu);
  const char* env = getenv("ORVA_ROOT");
  if (env == nullptr || env[0] == '\0') {
    RaiseError(ORVA_ERROR(OLIBC_ERR_NO_ROOT, "no platform root: none set, ORVA_ROOT empty"));
    return nullptr;
  }
  if (roots.env_platform == nullptr || roots.env_value != env) {
    std::shared_ptr<Platform> opened = Platform::Open(env);
    if (opened == nullptr) return nullptr;
    Reconcile(*opened);
    roots.env_value = env;
    roots.env_platform = std::move(opened);
  }
  roots.env_platform->BeginCall();
  return roots.env_platform;
}

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t ORVAPlatformSetRoot(const char* dir) { return orva::SetRoot(dir, true); }

ORVA_EXPORT int32_t ORVAPlatformSetRootDeferred(const char* dir) {
  return orva::SetRoot(dir, false);
}

ORVA_EXPORT int32_t ORVAPlatformReconcileRoot(void) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  orva::ReconcileSshdAtOpen(*platform);
  return 0;
}

ORVA_EXPORT void ORVAPlatformBeginRead(void) {
  if (orva::t_read.depth++ == 0) orva::t_read.looked = false;
}

ORVA_EXPORT void ORVAPlatformEndRead(void) {
  if (orva::t_read.depth > 0) --orva::t_read.depth;
}

ORVA_EXPORT int32_t ORVAPlatformReadWouldWait(void) {
  // Only a root set for the process: $ORVA_ROOT's is opened by a call, not
  // by this question.
  if (orva::Mine().platform == nullptr) return 0;
  orva::Platform* platform = orva::CurrentPlatformForCall();
  return platform != nullptr && platform->ReadWouldCompute() ? 1 : 0;
}

ORVA_EXPORT const char* ORVAPlatformRoot(void) {
  orva::OpenRoots& roots = orva::Roots();
  std::lock_guard<std::mutex> lock(roots.mu);
  if (roots.explicit_platform != nullptr) return roots.explicit_platform->root().c_str();
  const char* env = getenv("ORVA_ROOT");
  return env != nullptr ? env : "";
}

ORVA_EXPORT const char* ORVAPlatformBackendName(void) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  return platform != nullptr ? platform->backend().name : "";
}

}  // extern "C"
