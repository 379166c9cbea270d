#include "services/services.h"

#include <string.h>

#include <string>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/root.h"

namespace orva {

const ServiceInfo kServices[] = {
    {"ssh-shell", 0, true}, {"sftp", 0, true},
    {"rsyncd", 0, false},   {"telnet", SERVICE_TELNET, false},
    {nullptr, 0, false},
};

namespace {

// The common preamble of the exported functions: the root, its backend, the
// service and the fault switch.
bool Prepare(const char* operation, const ServiceInfo* service, const std::string& argument,
             std::string* root, const Backend** backend, Fault* fault) {
  if (!ResolveRoot(root, backend)) return false;
  *fault = FaultFor(*root, operation, argument);
  if (*fault == Fault::kFail) return ORVA_FAIL(OLIBC_ERR_INJECTED);
  if (service == nullptr) return ORVA_FAIL(OLIBC_ERR_UNKNOWN_SERVICE);
  return true;
}

const ServiceInfo* NamedService(const char* name) {
  return name != nullptr ? ServiceByName(name) : nullptr;
}

std::string NameArgument(const char* name) { return name != nullptr ? name : ""; }

// A switch changes which ports the firewall opens.
bool Switch(const std::string& root, const Backend& backend, const ServiceInfo& service, bool on) {
  bool done = on ? backend.services->Start(root, service) : backend.services->Stop(root, service);
  return done && ReloadFirewall(root, backend);
}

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

}  // namespace orva

using orva::Fault;

extern "C" {

ORVA_EXPORT int32_t OLIBServiceIsEnabled(const char* service) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  bool enabled = false;
  if (!orva::Prepare("OLIBServiceIsEnabled", info, orva::NameArgument(service), &root, &backend,
                     &fault) ||
      !backend->services->IsEnabled(root, *info, &enabled)) {
    return -1;
  }
  return enabled ? 1 : 0;
}

ORVA_EXPORT int32_t OLIBServiceStart(const char* service, int32_t /*flags: reserved*/) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  if (!orva::Prepare("OLIBServiceStart", info, orva::NameArgument(service), &root, &backend,
                     &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::Switch(root, *backend, *info, true) ? 0 : -1;
}

ORVA_EXPORT int32_t OLIBServiceStop(const char* service, int32_t /*flags: reserved*/) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  if (!orva::Prepare("OLIBServiceStop", info, orva::NameArgument(service), &root, &backend,
                     &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::Switch(root, *backend, *info, false) ? 0 : -1;
}

ORVA_EXPORT int32_t OLIBServiceRestart(const char* service) {
  const orva::ServiceInfo* info = orva::NamedService(service);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  if (!orva::Prepare("OLIBServiceRestart", info, orva::NameArgument(service), &root, &backend,
                     &fault)) {
    return -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return backend->services->Restart(root, *info) ? 0 : -1;
}

ORVA_EXPORT int32_t ORVAServiceStatusGet(int32_t service_id) {
  const orva::ServiceInfo* info = orva::ServiceById(service_id);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  bool enabled = false;
  if (!orva::Prepare("ORVAServiceStatusGet", info, std::to_string(service_id), &root, &backend,
                     &fault) ||
      !backend->services->IsEnabled(root, *info, &enabled)) {
    return -1;
  }
  return enabled ? 1 : 0;
}

ORVA_EXPORT int32_t ORVAServiceActionSet(int32_t service_id, int32_t action) {
  const orva::ServiceInfo* info = orva::ServiceById(service_id);
  std::string root;
  const orva::Backend* backend;
  Fault fault;
  if (!orva::Prepare("ORVAServiceActionSet", info, std::to_string(service_id), &root, &backend,
                     &fault)) {
    return -1;
  }
  if (action != SERVICE_ACTION_ENABLE && action != SERVICE_ACTION_DISABLE) {
    return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT), -1;
  }
  if (fault == Fault::kNoEffect) return 0;
  return orva::Switch(root, *backend, *info, action == SERVICE_ACTION_ENABLE) ? 0 : -1;
}

}  // extern "C"
