// Service states under var/lib/services: one file "<name>.state" a service,
// with the lines enabled="yes"|"no", restart_count="<n>" and
// restart_time="<seconds since the epoch of the last restart>".
#ifndef ORVA_SERVICES_SERVICES_H_
#define ORVA_SERVICES_SERVICES_H_

#include <stdint.h>

#include <string>

namespace orva {

struct ServiceInfo {
  const char* name;
  int32_t id;  // 0 when the service has no id
  bool enabled_by_default;
};

// The services the platform knows; ends with a null name.
extern const ServiceInfo kServices[];

// The service named `name`, or null.
const ServiceInfo* ServiceByName(const char* name);
// The service with id `id`, or null.
const ServiceInfo* ServiceById(int32_t id);

// The state file of `service` under `root`.
std::string ServiceStatePath(const std::string& root, const ServiceInfo& service);

// The default state file content of `service`.
std::string DefaultServiceState(const ServiceInfo& service);

// Whether `service` is enabled under `root` (OLIBC_ERR_IO when its state is
// missing or unreadable, OLIBC_ERR_PARSE when malformed).
bool ReadServiceEnabled(const std::string& root, const ServiceInfo& service, bool* enabled);

}  // namespace orva

#endif  // ORVA_SERVICES_SERVICES_H_
