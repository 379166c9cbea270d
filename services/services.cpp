/*
 * Answers whether a service is enabled and starts, stops or restarts it, for C callers that
 * address it by name or by number. Both forms are looked up in one table, then pass a shared check
 * of root, fault switch and service before the backend's service manager does the work. Calls that
 * change something first store the held snapshot and then keep a Change object alive while the
 * backend runs. Starting and stopping also reload the firewall. Failures come back as -1, so a
 * query can tell them from 0, a disabled service.
 */
#include "services/services.h"

#include <string.h>

#include <memory>
#include <string>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/platform.h"

namespace orva {

// An id of 0 marks a service that can be reached by name only. The entry with a null name ends the
// table for every loop over it.
const ServiceInfo kServices[] = {
    {"ssh-shell", 0, true}, {"sftp", 0, true},
    {"rsyncd", 0, false},   {"telnet", SERVICE_TELNET, false},
    {nullptr, 0, false},
};

namespace {

// The common preamble of the exported functions: the platform, the service
// and the fault switch.
Platform* Prepare(const char* operation, const ServiceInfo* service, const std::string& argument,
                  Fault* fault) {
  // This order decides which error a caller sees: no platform, then an injected failure, then an
  // unknown service. *fault is not written when there is no platform, so callers test the result
  // before reading it.
  Platform* platform = CurrentPlatformForCall();
  if (platform == nullptr) return nullptr;
  *fault = platform->FaultFor(operation, argument);
  // Only kFail is handled here. Other values go back to the caller, which is how kNoEffect reaches
  // the switching functions.
  if (*fault == Fault::kFail) {
    RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "%s: injected failure", operation));
    return nullptr;
  }
  if (service == nullptr) {
    RaiseError(ORVA_ERROR(OLIBC_ERR_UNKNOWN_SERVICE, "%s: no such service", operation));
    return nullptr;
  }
  return platform;
}

// A null name yields a null service, which Prepare reports as unknown.
const ServiceInfo* NamedService(const char* name) {
  return name != nullptr ? ServiceByName(name) : nullptr;
}

std::string NameArgument(const char* name) { return name != nullptr ? name : ""; }

// A switch changes which ports the firewall opens.
bool Switch(Platform& platform, const ServiceInfo& service, bool on) {
  const ServiceManager& services = *platform.backend().services;
  // The firewall is reloaded only after a successful switch. If the reload fails, the call fails
  // although the service has already been switched.
  bool done = on ? services.Start(platform, service) : services.Stop(platform, service);
  return done && ReloadFirewall(platform);
}

int32_t EnabledAnswer(const char* operation, const ServiceInfo* info, const std::string& argument) {
  Fault fault;
  Platform* platform = Prepare(operation, info, argument, &fault);
  bool enabled = false;
  // Past the null test info is valid too, because Prepare returns null for a missing service.
  if (platform == nullptr ||
      !platform->backend().services->IsEnabled(*platform, *info, &enabled)) {
    return -1;
  }
  return enabled ? 1 : 0;
}

int32_t SwitchAnswer(const char* operation, const ServiceInfo* info, const std::string& argument,
                     bool on) {
  Fault fault;
  Platform* platform = Prepare(operation, info, argument, &fault);
  if (platform == nullptr) return -1;
  // Reports success without touching the snapshot, the service or the firewall.
  if (fault == Fault::kNoEffect) return 0;
  // The snapshot must be stored before anything is written; if that fails, nothing has been
  // switched yet.
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  // Held until the return, so it spans both the switch and the firewall reload.
  orva::Platform::Change change(*platform);
  return Switch(*platform, *info, on) ? 0 : -1;
}

}  // namespace

// The name must not be null, since strcmp reads it. The match is exact, including case.
const ServiceInfo* ServiceByName(const char* name) {
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    if (strcmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

const ServiceInfo* ServiceById(int32_t id) {
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    // Without the test for 0, looking up id 0 would return ssh-shell, the first entry with that
    // id.
    if (s->id != 0 && s->id == id) return s;
  }
  return nullptr;
}

}  // namespace orva

using orva::Fault;

extern "C" {

ORVA_EXPORT int32_t OLIBServiceIsEnabled(const char* service) {
  return orva::EnabledAnswer("OLIBServiceIsEnabled", orva::NamedService(service),
                             orva::NameArgument(service));
}

ORVA_EXPORT int32_t OLIBServiceStart(const char* service, int32_t /*flags: reserved*/) {
  return orva::SwitchAnswer("OLIBServiceStart", orva::NamedService(service),
                            orva::NameArgument(service), true);
}

ORVA_EXPORT int32_t OLIBServiceStop(const char* service, int32_t /*flags: reserved*/) {
  return orva::SwitchAnswer("OLIBServiceStop", orva::NamedService(service),
                            orva::NameArgument(service), false);
}

ORVA_EXPORT int32_t OLIBServiceRestart(const char* service) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  Fault fault;
  orva::Platform* platform =
      orva::Prepare("OLIBServiceRestart", info, orva::NameArgument(service), &fault);
  if (platform == nullptr) return -1;
  if (fault == Fault::kNoEffect) return 0;
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  orva::Platform::Change change(*platform);
  // Unlike a start or stop, this leaves the firewall alone.
  return platform->backend().services->Restart(*platform, *info) ? 0 : -1;
}

ORVA_EXPORT int32_t ORVAServiceStatusGet(int32_t service_id) {
  return orva::EnabledAnswer("ORVAServiceStatusGet", orva::ServiceById(service_id),
                             std::to_string(service_id));
}

ORVA_EXPORT int32_t ORVAServiceActionSet(int32_t service_id, int32_t action) {
  if (action != SERVICE_ACTION_ENABLE && action != SERVICE_ACTION_DISABLE) {
    // The root, the fault switch and the service are looked at first.
    Fault fault;
    // Keeps the order of errors the same for a bad action: an unknown id with action 99 raises the
    // unknown service, and only a known one gets the complaint about the action.
    if (orva::Prepare("ORVAServiceActionSet", orva::ServiceById(service_id),
                      std::to_string(service_id), &fault) == nullptr) {
      return -1;
    }
    orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT,
                                "ORVAServiceActionSet: action %d is neither enable nor disable",
                                action));
    return -1;
  }
  // Only the two valid actions get here, so anything but enable means disable.
  return orva::SwitchAnswer("ORVAServiceActionSet", orva::ServiceById(service_id),
                            std::to_string(service_id), action == SERVICE_ACTION_ENABLE);
}

}  // extern "C"
