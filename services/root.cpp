#include "services/root.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/change_watch.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/ssh_conf_store.h"

namespace orva {

const char kSystemConfPath[] = "etc/system.conf";
const char kSshDir[] = "etc/ssh";
const char kSshdConfigPath[] = "etc/ssh/sshd_config";
const char kSshdDropInDir[] = "etc/ssh/sshd_config.d";
const char kPortsConfPath[] = "etc/ports.conf";
const char kFaultsConfPath[] = "etc/faults.conf";
const char kFirewallDir[] = "etc/firewall";
const char kFirewallRulesPath[] = "etc/firewall/rules.nft";
const char kServicesDir[] = "var/lib/services";
const char kSshStateDir[] = "var/lib/ssh";
const char kLogDir[] = "var/log";
const char kEventsDbPath[] = "var/log/events.db";
const char kWebApiDir[] = "var/lib/webapi";
const char kSnapshotsDir[] = "var/lib/snapshots";

const char* const kWrittenDirs[] = {"etc",        kSshDir,       kSshdDropInDir, kFirewallDir,
                                    kServicesDir, kSnapshotsDir, nullptr};

namespace {

struct RootState {
  std::mutex mu;
  std::string explicit_root;  // set by ORVAPlatformSetRoot, absolute
  const Backend* explicit_backend = nullptr;
  std::string env_value;  // the $ORVA_ROOT last resolved ...
  std::string env_root;   // ... and its absolute form
  const Backend* env_backend = nullptr;
  std::set<std::string> cleaned;
};

RootState& State() {
  static RootState* state = new RootState;  // never destroyed: used until exit
  return *state;
}

// Bumped (under the state's mutex) by every ORVAPlatformSetRoot, so that a
// call reads the explicit root from its thread's copy without the lock.
std::atomic<uint64_t> g_explicit_generation{1};

struct ThreadRoot {
  uint64_t generation = 0;
  std::string explicit_root;
  const Backend* explicit_backend = nullptr;
};

bool Absolute(const char* dir, std::string* out) {
  char buf[PATH_MAX];
  struct stat st;
  if (dir == nullptr || dir[0] == '\0' || realpath(dir, buf) == nullptr || stat(buf, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return ORVA_FAIL(OLIBC_ERR_NO_ROOT);
  }
  *out = buf;
  return true;
}

void CleanOnce(RootState& state, const std::string& root) {
  if (!state.cleaned.insert(root).second) return;
  for (const char* const* dir = kWrittenDirs; *dir != nullptr; ++dir) {
    RemoveStrayTempFiles(RootPath(root, *dir));
  }
  ReconcileSshdAtOpen(root);
}

}  // namespace

std::string RootPath(const std::string& root, const char* relative) {
  std::string path = root;
  path += '/';
  path += relative;
  return path;
}

bool ResolveRoot(std::string* root, const Backend** backend) {
  RootState& state = State();
  thread_local ThreadRoot mine;
  if (mine.generation != g_explicit_generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(state.mu);
    mine.explicit_root = state.explicit_root;
    mine.explicit_backend = state.explicit_backend;
    mine.generation = g_explicit_generation.load(std::memory_order_relaxed);
  }
  if (!mine.explicit_root.empty()) {
    *root = mine.explicit_root;
    if (backend != nullptr) *backend = mine.explicit_backend;
    ChangeWatchBeginCall(*root);
    return true;
  }
  std::lock_guard<std::mutex> lock(state.mu);
  const char* env = getenv("ORVA_ROOT");
  if (env == nullptr || env[0] == '\0') return ORVA_FAIL(OLIBC_ERR_NO_ROOT);
  if (state.env_root.empty() || state.env_value != env) {
    std::string abs;
    const Backend* selected;
    if (!Absolute(env, &abs) || !SelectBackend(abs, &selected)) return false;
    state.env_value = env;
    state.env_root = abs;
    state.env_backend = selected;
    CleanOnce(state, abs);
  }
  *root = state.env_root;
  if (backend != nullptr) *backend = state.env_backend;
  ChangeWatchBeginCall(*root);
  return true;
}

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t ORVAPlatformSetRoot(const char* dir) {
  std::string abs;
  const orva::Backend* backend;
  if (dir == nullptr) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  if (!orva::Absolute(dir, &abs) || !orva::SelectBackend(abs, &backend)) return -1;
  orva::RootState& state = orva::State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.explicit_root = abs;
  state.explicit_backend = backend;
  orva::g_explicit_generation.fetch_add(1, std::memory_order_release);
  // Interrupted writes of an earlier process are cleaned at every explicit
  // start, not only the first, since that is when a host restarts on a root.
  state.cleaned.erase(abs);
  orva::CleanOnce(state, abs);
  return 0;
}

ORVA_EXPORT const char* ORVAPlatformRoot(void) {
  orva::RootState& state = orva::State();
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.explicit_root.empty()) return state.explicit_root.c_str();
  const char* env = getenv("ORVA_ROOT");
  return env != nullptr ? env : "";
}

}  // extern "C"
