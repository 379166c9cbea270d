// The platform's live model as the answer of "ORVA.Host" "status".
#ifndef ORVA_HOST_API_PLATFORM_STATUS_H_
#define ORVA_HOST_API_PLATFORM_STATUS_H_

#include <json/value.h>

#include "platform/orva_platform_admin.h"

namespace orva_host {

// {"backend", "live", "ssh": {"on", "configured_ports", "listen_addresses",
// "running_ports" (null when no daemon's sockets were seen),
// "running_addresses", "ciphers"}, "telnet": {"on", "port"}, "units":
// [{"service", "unit", "load_state", "active_state", "unit_file_state"}],
// "firewall": {"known", "loaded", "accepts"}, "drift": [{"subject",
// "reason"}]}.
Json::Value PlatformStatusJson(const ORVAPlatformStatus& status);

}  // namespace orva_host

#endif  // ORVA_HOST_API_PLATFORM_STATUS_H_
