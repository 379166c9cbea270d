// A kept connection to systemd, subscribed to the changes of units: one
// per MachineModel, used by its background thread only.
//
// Signals that mark the managed units as changed: PropertiesChanged of any
// unit object, UnitNew, UnitRemoved and JobRemoved of the manager; and,
// since an enable or disable changes no unit property, UnitFilesChanged and
// Reloading, which also mark the unit-file states as changed (asking for
// UnitFileState makes systemd read its unit directories, so it is asked
// only then).
//
// Not thread-safe: one thread owns the object.
#ifndef ORVA_SERVICES_SYSTEMD_UNIT_WATCH_H_
#define ORVA_SERVICES_SYSTEMD_UNIT_WATCH_H_

#include <stdint.h>
#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "services/systemd/systemctl.h"


namespace orva {

// A unit as the model keeps it.
struct WatchedUnit {
  UnitState state;
  std::string control_group;             // services: "" when none
  uint32_t main_pid = 0;                 // services: 0 when none
  std::vector<std::string> listen;       // sockets: "ADDRESS:PORT" of each ListenStream
};

class UnitWatch {
 public:
  UnitWatch() = default;
  ~UnitWatch();
  UnitWatch(const UnitWatch&) = delete;
  UnitWatch& operator=(const UnitWatch&) = delete;

  // Connects to the systemd that manages `root` (its private socket under
  // the root, else for "/" the system bus) and, when `subscribe`, asks for
  // its signals. False, raising no error, when it does not answer.
  bool Connect(const std::string& root, bool subscribe = true);
  bool connected() const { return bus_ != nullptr; }

  // The descriptor to poll, the events and the timeout (µs, UINT64_MAX for
  // none) sd-bus asks for.
  int fd() const;
  short events() const;
  uint64_t timeout_us() const;

  // Handles what arrived. False when the connection broke (then closed).
  bool Process();
  // Whether a signal since the last Take... said so; taking resets it.
  bool TakeUnitsChanged();
  bool TakeFilesChanged();

  // The states of `units`, in their order; the unit-file states only when
  // `with_files` (else those of `previous`, when it has them).
  bool Query(const std::vector<std::string>& units, bool with_files,
             const std::vector<WatchedUnit>& previous, std::vector<WatchedUnit>* out);

 private:
  static int OnUnitSignal(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnFilesSignal(sd_bus_message* m, void* self, sd_bus_error* error);
  void Close();

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  bool units_changed_ = true;
  bool files_changed_ = true;
};

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEMD_UNIT_WATCH_H_
