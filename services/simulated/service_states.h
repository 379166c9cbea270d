// The simulated backend's service states under var/lib/services: one file
// "<name>.state" a service, with the lines enabled="yes"|"no",
// restart_count="<n>" and restart_time="<seconds since the epoch of the
// last restart>". Writers serialise on the directory's lock.
#ifndef ORVA_SERVICES_SIMULATED_SERVICE_STATES_H_
#define ORVA_SERVICES_SIMULATED_SERVICE_STATES_H_

#include <string>

#include "services/services.h"
#include "services/status.h"

namespace orva {

class Platform;

// The state file of `service` under `root`.
std::string ServiceStatePath(const std::string& root, const ServiceInfo& service);

// The default state file content of `service`.
std::string DefaultServiceState(const ServiceInfo& service);

// Whether `service` is enabled on `platform` (OLIBC_ERR_IO when its state
// is missing or unreadable, OLIBC_ERR_PARSE when malformed).
Status ReadServiceEnabled(Platform& platform, const ServiceInfo& service, bool* enabled);

// Records `service` as enabled or not.
Status WriteServiceEnabled(const std::string& root, const ServiceInfo& service, bool enabled);

// Counts a restart of `service` and records its time.
Status RecordServiceRestart(const std::string& root, const ServiceInfo& service);

}  // namespace orva

#endif  // ORVA_SERVICES_SIMULATED_SERVICE_STATES_H_
