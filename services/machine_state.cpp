// ORVAMachineStateGet: what the platform's files configure next to what the
// machine runs, read directly each time.
#include <set>
#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/listening_ports.h"
#include "services/platform.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"

namespace orva {
namespace {

constexpr uint32_t kDefaultTelnetPort = 23;

// All reads come before the first push_back, so a failure leaves *out untouched. The result lists
// SSH's ports, then telnet's, then webapi's if it has one.
bool ConfiguredPorts(Platform& platform, std::vector<ORVAServicePort>* out) {
  PortRegistry registry;
  bool ssh_on = false, telnet_on = false;
  std::vector<uint32_t> ssh_ports;
  const ServiceManager& services = *platform.backend().services;
  // ReadPortRegistry answers with a Status, so it must be raised here to become the last error;
  // the other calls answer bool. The chain stops at the first failure.
  if (!RaiseOnFailure(ReadPortRegistry(platform, &registry)) ||
      !services.IsEnabled(platform, *ServiceByName("ssh-shell"), &ssh_on) ||
      !services.IsEnabled(platform, *ServiceByName("telnet"), &telnet_on) ||
      !ReadSshdListenPorts(platform, &ssh_ports, nullptr)) {
    return false;
  }
  for (uint32_t port : ssh_ports) out->push_back({"ssh", port, ssh_on});
  const auto telnet = registry.find("telnet");
  out->push_back({"telnet", telnet != registry.end() ? telnet->second : kDefaultTelnetPort,
                  telnet_on});
  // No switch is read for webapi: a registry entry counts as on, and without an entry it is left
  // out.
  const auto web = registry.find("webapi");
  if (web != registry.end()) out->push_back({"webapi", web->second, true});
  return true;
}

}  // namespace
}  // namespace orva

// The answer is built in a local and moved out at the end, so a failure after the null check
// leaves the caller a default-constructed state, not a half-filled one.
ORVA_EXPORT int32_t ORVAMachineStateGet(ORVAMachineState* out) {
  if (out == nullptr) {
    orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAMachineStateGet without a result"));
    return -1;
  }
  *out = ORVAMachineState();
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  // Lives until the function returns, so the configuration, firewall and listening reads all fall
  // within it.
  orva::Platform::Change change(*platform);
  const orva::Backend& backend = platform->backend();
  ORVAMachineState state;
  std::set<uint32_t> accepted;
  if (!orva::ConfiguredPorts(*platform, &state.ports) ||
      !backend.firewall->AcceptedPorts(*platform, platform->Path(orva::kFirewallRulesPath),
                                       &state.firewall_filters, &accepted)) {
    return -1;
  }
  state.accepted.assign(accepted.begin(), accepted.end());
  state.runs_daemons = backend.firewall->RunsDaemons();
  // The listening list stays empty when the backend runs no daemons, so a caller needs
  // runs_daemons to tell "not looked at" from "nothing listens".
  if (state.runs_daemons) {
    std::set<uint32_t> listening;
    if (!orva::ReadListeningPorts(&listening)) {
      // Logged with its cause where it was read; answered as this call's own.
      orva::RaiseError(orva::Status::Failure(OLIBC_ERR_IO, 0, __FILE__, __LINE__));
      return -1;
    }
    state.listening.assign(listening.begin(), listening.end());
  }
  *out = std::move(state);
  return 0;
}
