/*
 * Opens libpam at run time and fills one process-wide table with its entry points, handed out
 * complete or not at all, so one null check covers every function.
 */
#include "host/auth/pam_library.h"

#include <dlfcn.h>
#include <syslog.h>

#include <mutex>

#include "util/library_symbol.h"

namespace orva_host {
namespace {

// The soname the package's libpam0g provides.
constexpr char kPamSoname[] = "libpam.so.0";

template <typename Function>
bool Find(void* library, const char* name, Function* out) {
  return orva::util::FindLibrarySymbol(library, kPamSoname, name,
                                       "password logins are unavailable", out);
}

const PamLibrary* Load() {
  // Global: the service's modules (pam_unix, ...) name libpam themselves.
  void* library = dlopen(kPamSoname, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    syslog(LOG_ERR, "cannot load %s: %s: password logins are unavailable", kPamSoname,
           dlerror());
    return nullptr;
  }
  static PamLibrary pam;  // the library stays loaded for the process
  // Stops at the first lookup that fails; the pointers after it stay null, so the partly filled
  // table must not be returned.
  if (!Find(library, "pam_start_confdir", &pam.start_confdir) ||
      !Find(library, "pam_set_item", &pam.set_item) ||
      !Find(library, "pam_authenticate", &pam.authenticate) ||
      !Find(library, "pam_acct_mgmt", &pam.acct_mgmt) || !Find(library, "pam_end", &pam.end)) {
    return nullptr;
  }
  return &pam;
}

}  // namespace

const PamLibrary* LoadPamLibrary() {
  static std::once_flag once;
  static const PamLibrary* loaded = nullptr;
  // Concurrent first callers wait here until Load() returns. A null result is final too: Load()
  // does not run again before the process restarts.
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace orva_host
