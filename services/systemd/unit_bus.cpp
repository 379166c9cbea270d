#include "services/systemd/unit_bus.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

#include "services/root.h"

namespace orva {
namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
constexpr char kPrivateSocket[] = "run/systemd/private";
constexpr uint64_t kCallTimeoutUs = 2 * 1000 * 1000;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// systemd's private socket speaks the protocol without a bus daemon.
Bus ConnectPrivate(const std::string& root) {
  std::string path = RootPath(root, kPrivateSocket);
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  std::string address = "unix:path=" + path;
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_start(raw) < 0) return nullptr;
  return bus;
}

Bus Connect(const std::string& root) {
  Bus bus = ConnectPrivate(root);
  if (bus != nullptr || root != "/") return bus;
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  return Bus(raw);
}

// Load and active states of every unit in one call; systemd loads a unit
// nothing has loaded yet, so that it has a state too.
bool ListUnits(sd_bus* bus, const std::vector<std::string>& units, std::vector<UnitState>* out,
               std::vector<std::string>* objects) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::vector<const char*> names;
  for (const std::string& unit : units) names.push_back(unit.c_str());
  names.push_back(nullptr);
  int r = sd_bus_message_new_method_call(bus, &call, kService, kManagerPath, kManager,
                                         "ListUnitsByNames");
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(names.data()));
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  if (r < 0) return false;
  std::vector<UnitState> states;
  r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
  while (r >= 0) {
    const char *name, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
    uint32_t job_id;
    r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                            &following, &path, &job_id, &job_type, &job_path);
    if (r <= 0) break;
    UnitState state;
    state.load_state = load;
    state.active_state = active;
    states.push_back(state);
    objects->push_back(path);
  }
  sd_bus_message_unref(reply);
  if (r < 0 || states.size() != units.size()) return false;
  out->swap(states);
  return true;
}

// The unit's UnitFileState property: systemd keeps it, where its
// GetUnitFileState method looks through the unit directories on every call.
bool UnitFileState(sd_bus* bus, const std::string& object, std::string* out) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kService, object.c_str(), kUnit, "UnitFileState", &error,
                                     &value);
  sd_bus_error_free(&error);
  if (r < 0) return false;
  *out = value;
  free(value);
  return true;
}

}  // namespace

bool QueryUnitsOverBus(const std::string& root, const std::vector<std::string>& units,
                       std::vector<UnitState>* out) {
  Bus bus = Connect(root);
  if (bus == nullptr || sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs) < 0) {
    return false;
  }
  std::vector<UnitState> states;
  std::vector<std::string> objects;
  if (!ListUnits(bus.get(), units, &states, &objects)) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!UnitFileState(bus.get(), objects[i], &states[i].unit_file_state)) return false;
  }
  out->swap(states);
  return true;
}

}  // namespace orva
