// WebUtils::IsPortConflict: the port registry and the listening sockets.
#include <string.h>

#include <set>
#include <vector>
#include <string>

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/last_error.h"
#include "services/listening_ports.h"
#include "services/port_registry.h"
#include "services/platform.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"

namespace orva {
namespace {

constexpr char kSshRegistryName[] = "ssh";

// The SSH daemon's own ports: those it listens on now, and, while the SSH
// shell is on, those its configuration names (maybe newer than its
// registry entry). Its sockets there are not another service's.
std::set<uint32_t> LiveSshPorts(Platform& platform) {
  std::set<uint32_t> ports;
  ObservedMachine seen;
  if (platform.backend().services->Observe(platform, &seen)) {
    ports.insert(seen.ssh_running_ports.begin(), seen.ssh_running_ports.end());
  }
  bool enabled = false;
  std::vector<uint32_t> configured;
  const ServiceInfo* shell = ServiceByName("ssh-shell");
  if (platform.backend().services->IsEnabled(platform, *shell, &enabled) && enabled &&
      ReadSshdListenPorts(platform, &configured)) {
    ports.insert(configured.begin(), configured.end());
  }
  return ports;
}

// 1 when a port of [port, port_end] is taken by something other than
// `service`, 0 when all are free; failures count as taken.
int32_t PortConflict(const char* service, int32_t port, int32_t port_end) {
  std::shared_ptr<Platform> platform = CurrentPlatform();
  if (platform == nullptr) return 1;
  Fault fault =
      platform->FaultFor("WebUtils::IsPortConflict", service != nullptr ? service : "");
  if (fault == Fault::kFail) {
    RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "port conflict check: injected failure"));
    return 1;
  }
  if (fault == Fault::kNoEffect) return 0;
  if (service == nullptr || port < 1 || port_end < port || port_end > 65535) {
    RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "port conflict check of %d-%d refused", port,
                          port_end));
    return 1;
  }
  std::string owner = strcmp(service, "ssh-shell") == 0 ? kSshRegistryName : service;
  bool is_ssh = owner == kSshRegistryName;

  PortRegistry registry;
  std::set<uint32_t> listening;
  if (!RaiseOnFailure(ReadPortRegistry(*platform, &registry)) || !ReadListeningPorts(&listening)) {
    return 1;
  }
  const std::set<uint32_t> ssh_ports = LiveSshPorts(*platform);

  for (uint32_t p = static_cast<uint32_t>(port); p <= static_cast<uint32_t>(port_end); ++p) {
    for (const auto& entry : registry) {
      if (entry.second == p && entry.first != owner) return 1;
    }
    if (ssh_ports.count(p) != 0) {
      if (!is_ssh) return 1;  // the daemon's port, maybe newer than its registry entry
      continue;               // the daemon's own socket
    }
    if (listening.count(p) != 0) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orva

namespace WebUtils {

ORVA_EXPORT int32_t IsPortConflict(const char* service, int32_t port, int32_t port_end) {
  return orva::PortConflict(service, port, port_end);
}

}  // namespace WebUtils
