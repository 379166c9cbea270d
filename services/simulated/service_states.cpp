/*
 * Keeps each service's enabled flag and restart record as key-value text, and turns switches and
 * restarts into edits of that text. Reads go through Platform's KeyValueFile without taking the
 * directory lock here, while both writers hand an edit to UpdateServiceState, which locks, reads,
 * checks, edits and replaces. Both ways pass through ParseEnabled, so a record without a valid
 * flag is an error and never falls back to the default.
 */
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

// Only the exact values "yes" and "no" count; on failure *enabled is left as it was.
Status ParseEnabled(const std::string& path, const KeyValues& state, bool* enabled) {
  auto it = state.find(kEnabledKey);
  if (it != state.end() && (it->second == "yes" || it->second == "no")) {
    *enabled = it->second == "yes";
    return Status();
  }
  return ORVA_ERROR(OLIBC_ERR_PARSE, "%s has no enabled=\"yes\" or \"no\" line", path.c_str());
}

// Read-modify-write of a service's state under the directory lock.
template <typename Edit>
Status UpdateServiceState(const std::string& root, const ServiceInfo& service, Edit edit) {
  // Taken before the read: two restarts that both read a count of 3 would both write 4, and one
  // would be lost.
  DirLock lock;
  ORVA_RETURN_IF_ERROR(lock.Acquire(RootPath(root, kServicesDir)));
  std::string path = ServiceStatePath(root, service);
  std::string text;
  ORVA_RETURN_IF_ERROR(ReadWholeFile(path, &text));
  KeyValues state;
  bool enabled = false;
  if (!ParseKeyValues(text, &state)) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "%s has a malformed line", path.c_str());
  }
  // The flag itself is not used here; the call stops any edit, even a restart's, on a record that
  // has no valid one.
  ORVA_RETURN_IF_ERROR(ParseEnabled(path, state, &enabled));
  std::string updated = edit(text, state);
  if (updated == text) return Status();
  return ReplaceFileAtomically(path, updated, 0644);
}

}  // namespace

std::string ServiceStatePath(const std::string& root, const ServiceInfo& service) {
  return RootPath(root, kServicesDir) + "/" + service.name + ".state";
}

std::string DefaultServiceState(const ServiceInfo& service) {
  return FormatKeyValue(kEnabledKey, service.enabled_by_default ? "yes" : "no") +
         FormatKeyValue(kRestartCountKey, "0") + FormatKeyValue(kRestartTimeKey, "0");
}

Status ReadServiceEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) {
  std::shared_ptr<const KeyValues> state;
  // Joined in this thread's buffer: a read of an unchanged state allocates
  // nothing.
  thread_local std::string path;
  // Must name the same file as ServiceStatePath, so a change to the naming belongs in both.
  path.assign(platform.Path(kServicesDir)).append("/").append(service.name).append(".state");
  ORVA_RETURN_IF_ERROR(
      platform.KeyValueFile(path, Strictness::kRejectMalformed, /*missing_ok=*/false, &state));
  return ParseEnabled(path, *state, enabled);
}

Status WriteServiceEnabled(const std::string& root, const ServiceInfo& service, bool enabled) {
  return UpdateServiceState(root, service, [enabled](const std::string& text, const KeyValues&) {
    return SetKeyValue(text, kEnabledKey, enabled ? "yes" : "no");
  });
}

Status RecordServiceRestart(const std::string& root, const ServiceInfo& service) {
  return UpdateServiceState(root, service, [](const std::string& text, const KeyValues& state) {
    // A record without the count starts from 0, so its first restart writes 1.
    unsigned long long count = 0;
    auto it = state.find(kRestartCountKey);
    if (it != state.end()) count = strtoull(it->second.c_str(), nullptr, 10);
    std::string out = SetKeyValue(text, kRestartCountKey, std::to_string(count + 1));
    // Builds on the text that already holds the new count, so both values reach the file in one
    // replacement.
    return SetKeyValue(out, kRestartTimeKey, std::to_string(static_cast<long long>(time(nullptr))));
  });
}

}  // namespace orva
