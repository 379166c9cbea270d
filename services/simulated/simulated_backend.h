// The simulated backend: service states are files under the root
// (service_states.h), the SSH daemon is sshd_config alone, and the firewall
// rules are loaded only by the program that system.conf's
// `firewall_command` names (run as `<program> -f <rules file>`).
#ifndef ORVA_SERVICES_SIMULATED_SIMULATED_BACKEND_H_
#define ORVA_SERVICES_SIMULATED_SIMULATED_BACKEND_H_

#include "services/backend.h"

namespace orva {

const Backend& SimulatedBackend();

}  // namespace orva

#endif  // ORVA_SERVICES_SIMULATED_SIMULATED_BACKEND_H_
