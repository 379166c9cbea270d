/*
 * Finds a backend by its name and stores the choice of one in a root's etc/system.conf.
 * ORVAPlatformSetBackend checks its arguments and hands over to WriteBackendName, which edits the
 * file under a lock on etc; failures become the last error and -1. A platform already open keeps
 * its backend until the root is opened again.
 */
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

// The match is exact and case-sensitive.
const Backend* BackendByName(const std::string& name) {
  const Backend* const kBackends[] = {&SimulatedBackend(), &SystemdBackend()};
  for (const Backend* backend : kBackends) {
    if (name == backend->name) return backend;
  }
  return nullptr;
}

namespace {

Status WriteBackendName(const std::string& root, const std::string& name) {
  // Checked before anything is touched, so an unknown name leaves the root as it was.
  if (BackendByName(name) == nullptr) {
    return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no backend is called \"%s\"", name.c_str());
  }
  std::string etc = RootPath(root, "etc");
  ORVA_RETURN_IF_ERROR(MakeDirectories(etc, 0755));
  // Taken before the read and held through the replacement, so that two writers using this lock
  // cannot lose each other's keys. The directory must exist first.
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(etc));
  std::string path = RootPath(root, kSystemConfPath);
  std::string text;
  bool exists = false;
  ORVA_RETURN_IF_ERROR(ReadFileIfExists(path, &text, &exists));
  std::string updated = SetKeyValue(text, kPlatformKey, name);
  if (exists && updated == text) return Status();
  return ReplaceFileAtomically(path, updated, 0644);
}

}  // namespace
}  // namespace orva

extern "C" ORVA_EXPORT int32_t ORVAPlatformSetBackend(const char* dir, const char* name) {
  if (dir == nullptr || dir[0] == '\0' || name == nullptr) {
    orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAPlatformSetBackend without a root or a name"));
    return -1;
  }
  const orva::Status written = orva::WriteBackendName(dir, name);
  return written.ok() ? 0 : (orva::RaiseError(written), -1);
}

