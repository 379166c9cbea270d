// Placeholder implementation: every function exists and fails cleanly until
// the file-backed services land.
#include <string>
#include <vector>

#include "platform/orva_services.h"
#include "services/orva_platform_admin.h"

#define ORVA_EXPORT __attribute__((visibility("default")))

namespace {
// The last failure, kept per thread; a later success does not reset it.
thread_local int32_t g_err = OLIBC_ERR_NONE;
thread_local int32_t g_line = 0;
thread_local const char* g_file = "";
std::string g_root;

// Records the failure and returns -1, so a caller can fail in one return statement. The line is a
// parameter because __LINE__ has to expand at the call site; in here it would give the same number
// for every failure.
int32_t Fail(int32_t code, int line) {
  g_err = code;
  g_line = line;
  g_file = "platform_stub.cpp";
  return -1;
}
}  // namespace

extern "C" {
ORVA_EXPORT int32_t OLIBServiceIsEnabled(const char*) { return Fail(OLIBC_ERR_NO_ROOT, __LINE__); }
ORVA_EXPORT int32_t OLIBServiceStart(const char*, int32_t) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t OLIBServiceStop(const char*, int32_t) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t OLIBServiceRestart(const char*) { return Fail(OLIBC_ERR_NO_ROOT, __LINE__); }
ORVA_EXPORT int32_t ORVAServiceStatusGet(int32_t) { return Fail(OLIBC_ERR_NO_ROOT, __LINE__); }
ORVA_EXPORT int32_t ORVAServiceActionSet(int32_t, int32_t) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF*) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF*) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t ORVAFwRuleHup(void) { return Fail(OLIBC_ERR_NO_ROOT, __LINE__); }
// Returns nothing, so the failure shows only through OLIBCErrGet and its companions.
ORVA_EXPORT void ORVALogSet1(int32_t, int32_t, int32_t, const char*, const char*, const char*,
                             const char*) {
  Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
ORVA_EXPORT int32_t OLIBCErrGet(void) { return g_err; }
ORVA_EXPORT const char* OLIBCErrorGetFile(void) { return g_file; }
ORVA_EXPORT int32_t OLIBCErrorGetLine(void) { return g_line; }

// Refuses only null; the directory is not checked. The other calls do not consult g_root, so they
// still fail with OLIBC_ERR_NO_ROOT after a root is set.
ORVA_EXPORT int32_t ORVAPlatformSetRoot(const char* dir) {
  if (dir == nullptr) return Fail(OLIBC_ERR_INVALID_ARGUMENT, __LINE__);
  g_root = dir;
  return 0;
}
// The pointer is into g_root, so it may dangle once ORVAPlatformSetRoot runs again.
ORVA_EXPORT const char* ORVAPlatformRoot(void) { return g_root.c_str(); }
ORVA_EXPORT int32_t ORVAPlatformSeedRoot(const char*) { return Fail(OLIBC_ERR_NO_ROOT, __LINE__); }
ORVA_EXPORT int32_t ORVAPortRegistrySet(const char*, int32_t) {
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}
}  // extern "C"

// Clears the caller's vector before failing, so no earlier events are left in it; a null vector is
// accepted.
ORVA_EXPORT int32_t ORVALogRecent(int32_t, std::vector<ORVALogEvent>* out) {
  if (out != nullptr) out->clear();
  return Fail(OLIBC_ERR_NO_ROOT, __LINE__);
}

// Must be complete before the destructor below, which deletes it.
struct OrvaConf::Impl {
  std::string dummy;
};
ORVA_EXPORT OrvaConf::OrvaConf() : impl_(new Impl) {}
ORVA_EXPORT OrvaConf::~OrvaConf() { delete impl_; }
// Ignores the key and hands back the caller's own default pointer, or "" for null, so the result
// is never null.
ORVA_EXPORT const char* OrvaConf::Def(const char*, const char* def) { return def ? def : ""; }

namespace WebUtils {
// Drops Fail's -1 and returns 1, so every port is reported as in conflict while the error is still
// recorded.
ORVA_EXPORT int32_t IsPortConflict(const char*, int32_t, int32_t) {
  Fail(OLIBC_ERR_NO_ROOT, __LINE__);
  return 1;
}
}  // namespace WebUtils
