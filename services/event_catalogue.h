// The texts of the system event log's event ids.
#ifndef ORVA_SERVICES_EVENT_CATALOGUE_H_
#define ORVA_SERVICES_EVENT_CATALOGUE_H_

#include <stdint.h>

#include <string>

namespace orva {

// The message of `event_id`: its catalogue text, or a generic one naming the
// id for an id the catalogue does not hold.
std::string EventMessage(int32_t event_id);

}  // namespace orva

#endif  // ORVA_SERVICES_EVENT_CATALOGUE_H_
