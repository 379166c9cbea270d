// The appliance's services, by name and by id. How a service is switched
// is the backend's (backend.h).
#ifndef ORVA_SERVICES_SERVICES_H_
#define ORVA_SERVICES_SERVICES_H_

#include <stdint.h>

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

}  // namespace orva

#endif  // ORVA_SERVICES_SERVICES_H_
