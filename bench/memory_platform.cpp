/*
 * Implements the platform's C functions, OrvaConf and the port check over the single state object
 * that MemoryPlatform() returns. Calls that name a service find its flag through ServiceFlag().
 * The service, firewall and log functions clear the calling thread's last error first; one that
 * fails records the code and line through Fail() and returns -1. The three OLIBC getters read that
 * record without clearing it, so it must be read before the next platform call.
 */
#include "bench/memory_platform.h"

#include <cstring>

namespace {

struct LastError {
  int32_t code = OLIBC_ERR_NONE;
  const char* file = "";
  int32_t line = 0;
};

// Per thread, unlike the platform state, so one thread's call does not erase the error another is
// about to read.
thread_local LastError last_error;

void ClearError() { last_error = LastError{}; }

// Returns -1 so that a caller can fail in one statement. The caller passes __LINE__ because the
// macro expands where it is written; used in here it would give the same line for every failure.
int32_t Fail(int32_t code, int32_t line) {
  last_error.code = code;
  last_error.file = "memory_platform.cpp";
  last_error.line = line;
  return -1;
}

// The pointer leads into the shared state, so start and stop write through it. Null means an
// unknown or null name, which the callers turn into an error.
bool* ServiceFlag(const char* service) {
  MemoryPlatformState& state = MemoryPlatform();
  if (service == nullptr) return nullptr;
  if (std::strcmp(service, "ssh-shell") == 0) return &state.ssh_shell_enabled;
  if (std::strcmp(service, "sftp") == 0) return &state.sftp_enabled;
  if (std::strcmp(service, "rsyncd") == 0) return &state.rsyncd_enabled;
  return nullptr;
}

}  // namespace

// The state is built with its defaults on the first call and lives until the process exits, so
// references to it stay valid.
MemoryPlatformState& MemoryPlatform() {
  static MemoryPlatformState state;
  return state;
}

extern "C" {

// Three results: 1 for on, 0 for off, -1 for an unknown name. A plain "not zero" test takes the
// error for on.
int32_t OLIBServiceIsEnabled(const char* service) {
  ClearError();
  const bool* flag = ServiceFlag(service);
  if (flag == nullptr) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  return *flag ? 1 : 0;
}

int32_t OLIBServiceStart(const char* service, int32_t /*flags*/) {
  ClearError();
  bool* flag = ServiceFlag(service);
  if (flag == nullptr) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  *flag = true;
  return 0;
}

int32_t OLIBServiceStop(const char* service, int32_t /*flags*/) {
  ClearError();
  bool* flag = ServiceFlag(service);
  if (flag == nullptr) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  *flag = false;
  return 0;
}

int32_t OLIBServiceRestart(const char* service) {
  ClearError();
  if (ServiceFlag(service) == nullptr) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  return ++MemoryPlatform().restarts;
}

int32_t ORVAServiceStatusGet(int32_t service_id) {
  ClearError();
  if (service_id != SERVICE_TELNET) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  return MemoryPlatform().telnet_on ? 1 : 0;
}

int32_t ORVAServiceActionSet(int32_t service_id, int32_t action) {
  ClearError();
  if (service_id != SERVICE_TELNET) return Fail(OLIBC_ERR_UNKNOWN_SERVICE, __LINE__);
  // Checked before the assignment below, which would otherwise turn any unknown action into "off".
  if (action != SERVICE_ACTION_ENABLE && action != SERVICE_ACTION_DISABLE) {
    return Fail(OLIBC_ERR_INVALID_ARGUMENT, __LINE__);
  }
  MemoryPlatform().telnet_on = action == SERVICE_ACTION_ENABLE;
  return 0;
}

int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF* conf) {
  ClearError();
  if (conf == nullptr) return Fail(OLIBC_ERR_INVALID_ARGUMENT, __LINE__);
  *conf = MemoryPlatform().ssh_conf;
  return 0;
}

int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF* conf) {
  ClearError();
  // Ports 1 to 65535 pass. A refused call returns before anything is stored.
  if (conf == nullptr || conf->port == 0 || conf->port > 65535) {
    return Fail(OLIBC_ERR_INVALID_ARGUMENT, __LINE__);
  }
  // Copied member by member to leave hw_acc_cipher_support as it was: it describes the machine and
  // is not the caller's to set.
  SSH_SERVICE_CONF& stored = MemoryPlatform().ssh_conf;
  stored.port = conf->port;
  stored.hw_acc_cipher_only = conf->hw_acc_cipher_only;
  return 0;
}

int32_t ORVAFwRuleHup(void) {
  ClearError();
  ++MemoryPlatform().firewall_reloads;
  return 0;
}

void ORVALogSet1(int32_t /*category*/, int32_t /*level*/, int32_t /*event_id*/,
                 const char* /*arg1*/, const char* /*arg2*/, const char* /*arg3*/,
                 const char* /*arg4*/) {
  ClearError();
  ++MemoryPlatform().events;
}

int32_t OLIBCErrGet(void) { return last_error.code; }
const char* OLIBCErrorGetFile(void) { return last_error.file; }
int32_t OLIBCErrorGetLine(void) { return last_error.line; }

}  // extern "C"

// The system configuration has one key here; the reader holds nothing.
struct OrvaConf::Impl {};

OrvaConf::OrvaConf() : impl_(nullptr) {}
OrvaConf::~OrvaConf() = default;

// For "supportssh" the pointer is into the state's own string and holds until that string is
// changed; any other key, or null, gives back the caller's default.
const char* OrvaConf::Def(const char* key, const char* def) {
  if (key != nullptr && std::strcmp(key, "supportssh") == 0) {
    return MemoryPlatform().support_ssh.c_str();
  }
  return def;
}

namespace WebUtils {
// True when the range, both ends included, contains 2222: 2000 to 3000 gives 1, 22 to 22 gives 0.
int32_t IsPortConflict(const char* /*service*/, int32_t port, int32_t port_end) {
  // Only the benchmark's own "taken" port conflicts.
  return port <= 2222 && 2222 <= port_end ? 1 : 0;
}
}  // namespace WebUtils
