#include "services/services.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "platform/orva_services.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/key_value.h"
#include "services/kv_file_cache.h"
#include "services/last_error.h"
#include "services/root.h"

namespace orva {

const ServiceInfo kServices[] = {
    {"ssh-shell", 0, true}, {"sftp", 0, true},
    {"rsyncd", 0, false},   {"telnet", SERVICE_TELNET, false},
    {nullptr, 0, false},
};

namespace {

constexpr char kEnabledKey[] = "enabled";
constexpr char kRestartCountKey[] = "restart_count";
constexpr char kRestartTimeKey[] = "restart_time";

bool ParseEnabled(const KeyValues& state, bool* enabled) {
  auto it = state.find(kEnabledKey);
  if (it == state.end()) return ORVA_FAIL(OLIBC_ERR_PARSE);
  if (it->second == "yes") {
    *enabled = true;
  } else if (it->second == "no") {
    *enabled = false;
  } else {
    return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  return true;
}

// Read-modify-write of a service's state under the directory lock.
template <typename Edit>
bool UpdateServiceState(const std::string& root, const ServiceInfo& service, Edit edit) {
  DirLock lock;
  if (!lock.Acquire(RootPath(root, kServicesDir))) return false;
  std::string path = ServiceStatePath(root, service);
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  KeyValues state;
  bool enabled = false;
  if (!ParseKeyValues(text, &state) || !ParseEnabled(state, &enabled)) {
    return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  std::string updated = edit(text, state);
  if (updated == text) return true;
  return ReplaceFileAtomically(path, updated, 0644);
}

bool SetEnabled(const std::string& root, const ServiceInfo& service, bool enabled) {
  return UpdateServiceState(root, service, [enabled](const std::string& text, const KeyValues&) {
    return SetKeyValue(text, kEnabledKey, enabled ? "yes" : "no");
  });
}

bool RecordRestart(const std::string& root, const ServiceInfo& service) {
  return UpdateServiceState(root, service, [](const std::string& text, const KeyValues& state) {
    unsigned long long count = 0;
    auto it = state.find(kRestartCountKey);
    if (it != state.end()) count = strtoull(it->second.c_str(), nullptr, 10);
    std::string out = SetKeyValue(text, kRestartCountKey, std::to_string(count + 1));
    return SetKeyValue(out, kRestartTimeKey, std::to_string(static_cast<long long>(time(nullptr))));
  });
}

// The common preamble of the exported functions: the root, the service and
// the fault switch.
bool Prepare(const char* operation, const ServiceInfo* service, const std::string& argument,
             std::string* root, Fault* fault) {
  if (!ResolveRoot(root)) return false;
  *fault = FaultFor(*root, operation, argument);
  if (*fault == Fault::kFail) return ORVA_FAIL(OLIBC_ERR_INJECTED);
  if (service == nullptr) return ORVA_FAIL(OLIBC_ERR_UNKNOWN_SERVICE);
  return true;
}

const ServiceInfo* NamedService(const char* name) {
  return name != nullptr ? ServiceByName(name) : nullptr;
}

std::string NameArgument(const char* name) { return name != nullptr ? name : ""; }

}  // namespace

const ServiceInfo* ServiceByName(const char* name) {
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    if (strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

const ServiceInfo* ServiceById(int32_t id) {
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    if (s->id != 0 && s->id == id) return s;
  }
  return nullptr;
}

std::string ServiceStatePath(const std::string& root, const ServiceInfo& service) {
  return RootPath(root, kServicesDir) + "/" + service.name + ".state";
}

std::string DefaultServiceState(const ServiceInfo& service) {
  return FormatKeyValue(kEnabledKey, service.enabled_by_default ? "yes" : "no") +
         FormatKeyValue(kRestartCountKey, "0") + FormatKeyValue(kRestartTimeKey, "0");
}

bool ReadServiceEnabled(const std::string& root, const ServiceInfo& service, bool* enabled) {
  std::shared_ptr<const KeyValues> state;
  if (!LoadKeyValueFile(ServiceStatePath(root, service), Strictness::kRejectMalformed,
                        /*missing_ok=*/false, &state)) {
    return false;
  }
  return ParseEnabled(*state, enabled);
}

}  // namespace orva

using orva::Fault;

extern "C" {

ORVA_EXPORT int32_t OLIBServiceIsEnabled(const char* service) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  Fault fault;
  bool enabled = false;
  if (!orva::Prepare("OLIBServiceIsEnabled", info, orva::NameArgument(service), &root, &fault) ||
      !orva::ReadServiceEnabled(root, *info, &enabled)) {
    return -1;
  }
  return enabled ? 1 : 0;
}

ORVA_EXPORT int32_t OLIBServiceStart(const char* service, int32_t /*flags: reserved*/) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  Fault fault;
  if (!orva::Prepare("OLIBServiceStart", info, orva::NameArgument(service), &root, &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::SetEnabled(root, *info, true) ? 0 : -1;
}

ORVA_EXPORT int32_t OLIBServiceStop(const char* service, int32_t /*flags: reserved*/) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  Fault fault;
  if (!orva::Prepare("OLIBServiceStop", info, orva::NameArgument(service), &root, &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::SetEnabled(root, *info, false) ? 0 : -1;
}

ORVA_EXPORT int32_t OLIBServiceRestart(const char* service) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  Fault fault;
  if (!orva::Prepare("OLIBServiceRestart", info, orva::NameArgument(service), &root, &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::RecordRestart(root, *info) ? 0 : -1;
}

ORVA_EXPORT int32_t ORVAServiceStatusGet(int32_t service_id) {
  const orva::ServiceInfo* info = orva::ServiceById(service_id);
  std::string root;
  Fault fault;
  bool enabled = false;
  if (!orva::Prepare("ORVAServiceStatusGet", info, std::to_string(service_id), &root, &fault) ||
      !orva::ReadServiceEnabled(root, *info, &enabled)) {
    return -1;
  }
  return enabled ? 1 : 0;
}

ORVA_EXPORT int32_t ORVAServiceActionSet(int32_t service_id, int32_t action) {
  const orva::ServiceInfo* info = orva::ServiceById(service_id);
  std::string root;
  Fault fault;
  if (!orva::Prepare("ORVAServiceActionSet", info, std::to_string(service_id), &root, &fault)) {
    return -1;
  }
  if (action != SERVICE_ACTION_ENABLE && action != SERVICE_ACTION_DISABLE) {
    return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::SetEnabled(root, *info, action == SERVICE_ACTION_ENABLE) ? 0 : -1;
}

}  // extern "C"
