#include "services/simulated/service_states.h"

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/key_value.h"
#include "services/platform.h"
#include "services/last_error.h"
#include "services/root.h"

namespace orva {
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
  if (!RaiseOnFailure(lock.Acquire(RootPath(root, kServicesDir)))) return false;
  std::string path = ServiceStatePath(root, service);
  std::string text;
  if (!RaiseOnFailure(ReadWholeFile(path, &text))) return false;
  KeyValues state;
  bool enabled = false;
  if (!ParseKeyValues(text, &state) || !ParseEnabled(state, &enabled)) {
    return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  std::string updated = edit(text, state);
  if (updated == text) return true;
  return RaiseOnFailure(ReplaceFileAtomically(path, updated, 0644));
}

}  // namespace

std::string ServiceStatePath(const std::string& root, const ServiceInfo& service) {
  return RootPath(root, kServicesDir) + "/" + service.name + ".state";
}

std::string DefaultServiceState(const ServiceInfo& service) {
  return FormatKeyValue(kEnabledKey, service.enabled_by_default ? "yes" : "no") +
         FormatKeyValue(kRestartCountKey, "0") + FormatKeyValue(kRestartTimeKey, "0");
}

bool ReadServiceEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) {
  std::shared_ptr<const KeyValues> state;
  if (!platform.KeyValueFile(ServiceStatePath(platform.root(), service),
                             Strictness::kRejectMalformed, /*missing_ok=*/false, &state)) {
    return false;
  }
  return ParseEnabled(*state, enabled);
}

bool WriteServiceEnabled(const std::string& root, const ServiceInfo& service, bool enabled) {
  return UpdateServiceState(root, service, [enabled](const std::string& text, const KeyValues&) {
    return SetKeyValue(text, kEnabledKey, enabled ? "yes" : "no");
  });
}

bool RecordServiceRestart(const std::string& root, const ServiceInfo& service) {
  return UpdateServiceState(root, service, [](const std::string& text, const KeyValues& state) {
    unsigned long long count = 0;
    auto it = state.find(kRestartCountKey);
    if (it != state.end()) count = strtoull(it->second.c_str(), nullptr, 10);
    std::string out = SetKeyValue(text, kRestartCountKey, std::to_string(count + 1));
    return SetKeyValue(out, kRestartTimeKey, std::to_string(static_cast<long long>(time(nullptr))));
  });
}

}  // namespace orva
