#include "services/backend.h"

#include <unistd.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/key_value.h"
#include "services/last_error.h"
#include "services/root.h"
#include "services/simulated/simulated_backend.h"
#include "services/systemd/systemd_backend.h"

namespace orva {

const char kPlatformKey[] = "platform";
const char kDefaultPlatformName[] = "simulated";

const Backend* BackendByName(const std::string& name) {
  const Backend* const kBackends[] = {&SimulatedBackend(), &SystemdBackend()};
  for (const Backend* backend : kBackends) {
    if (name == backend->name) return backend;
  }
  return nullptr;
}

namespace {

bool WriteBackendName(const std::string& root, const std::string& name) {
  if (BackendByName(name) == nullptr) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT);
  std::string etc = RootPath(root, "etc");
  if (!MakeDirectories(etc, 0755)) return false;
  DirLock lock;
  if (!lock.Acquire(etc)) return false;
  std::string path = RootPath(root, kSystemConfPath);
  std::string text;
  bool exists = access(path.c_str(), F_OK) == 0;
  if (exists && !ReadWholeFile(path, &text)) return false;
  std::string updated = SetKeyValue(text, kPlatformKey, name);
  if (exists && updated == text) return true;
  return ReplaceFileAtomically(path, updated, 0644);
}

}  // namespace
}  // namespace orva

extern "C" ORVA_EXPORT int32_t ORVAPlatformSetBackend(const char* dir, const char* name) {
  if (dir == nullptr || dir[0] == '\0' || name == nullptr) {
    return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  }
  return orva::WriteBackendName(dir, name) ? 0 : -1;
}

