// The port registry, etc/ports.conf: which appliance service owns which TCP
// port, one service="port" line each.
#ifndef ORVA_SERVICES_PORT_REGISTRY_H_
#define ORVA_SERVICES_PORT_REGISTRY_H_

#include <stdint.h>

#include <map>
#include <string>

#include "services/status.h"

namespace orva {

class Platform;

using PortRegistry = std::map<std::string, uint32_t>;  // service -> port

// The registry's default content: the appliance's own ports.
std::string DefaultPortRegistry();

// Reads the registry of `platform` (OLIBC_ERR_IO when missing or
// unreadable, OLIBC_ERR_PARSE when a line or a port is malformed).
Status ReadPortRegistry(Platform& platform, PortRegistry* out);

// Records `service` (a valid key) as the owner of `port`.
Status WritePortRegistryEntry(Platform& platform, const std::string& service, uint32_t port);

}  // namespace orva

#endif  // ORVA_SERVICES_PORT_REGISTRY_H_
