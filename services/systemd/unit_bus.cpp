/*
 * Opens a connection that lasts for this one call and swaps the result in only after the whole
 * query has succeeded, so a failure leaves the caller's vector untouched.
 */
#include "services/systemd/unit_bus.h"

#include "services/systemd/unit_watch.h"

namespace orva {

bool QueryUnitsOverBus(const std::string& root, const std::vector<std::string>& units,
                       std::vector<UnitState>* out) {
  UnitWatch bus;
  std::vector<WatchedUnit> found;
  if (!bus.Connect(root, /*subscribe=*/false) || !bus.Query(units, true, {}, &found)) return false;
  std::vector<UnitState> states;
  for (const WatchedUnit& unit : found) states.push_back(unit.state);
  out->swap(states);
  return true;
}

}  // namespace orva
