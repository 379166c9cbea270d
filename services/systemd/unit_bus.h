// Unit states asked of systemd over its bus, without a process per query:
// a status page asks for the SSH shell and telnet on every "get", and a
// systemctl costs milliseconds each time.
#ifndef ORVA_SERVICES_SYSTEMD_UNIT_BUS_H_
#define ORVA_SERVICES_SYSTEMD_UNIT_BUS_H_

#include <string>
#include <vector>

#include "services/systemd/systemctl.h"

namespace orva {

// The states of `units`, in their order, from the systemd that manages
// `root`: its private socket <root>/run/systemd/private (as root), else, for
// root "/", the system bus. False, raising no error, when neither answers
// in full; the caller then asks systemctl. One connection per call, for
// when the live model (unit_model.h) has no state. Thread-safe.
bool QueryUnitsOverBus(const std::string& root, const std::vector<std::string>& units,
                       std::vector<UnitState>* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEMD_UNIT_BUS_H_
