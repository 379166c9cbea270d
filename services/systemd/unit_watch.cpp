/*
 * Talks D-Bus to systemd through a libsystemd loaded at run time, turning its signals into two
 * flags and its answers into WatchedUnit values. Connect opens the bus and registers the handlers;
 * Process runs them, and they do no more than set flags; Query then makes blocking calls for the
 * actual states. fd(), events() and timeout_us() let an outside poll loop learn when Process has
 * work. A null bus_ means no connection, and after a broken one Connect has to be called again
 * before Query can succeed.
 */
#include "services/systemd/unit_watch.h"

#include <poll.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "services/root.h"
#include "util/systemd_library.h"

namespace orva {
namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceIface[] = "org.freedesktop.systemd1.Service";
constexpr char kSocketIface[] = "org.freedesktop.systemd1.Socket";
constexpr char kPrivateSocket[] = "run/systemd/private";
// The limit of one call, not of a whole Query: that makes one call for the list and up to three
// more for each unit, so its longest wait grows with the number of units.
constexpr uint64_t kCallTimeoutUs = 2 * 1000 * 1000;

// libsystemd, once a bus is open: Connect() loaded it.
const util::SystemdLibrary& Sd() { return *util::LoadSystemdLibrary(); }

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string tail = suffix;
  // The size test comes first because the subtraction is unsigned: "ssh.service" (11) is compared
  // from position 3, while "ssh" (3) would wrap below zero.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool StringProperty(sd_bus* bus, const char* object, const char* iface, const char* name,
                    std::string* out) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = Sd().bus_get_property_string(bus, kService, object, iface, name, &error, &value);
  Sd().bus_error_free(&error);
  if (r < 0) return false;
  *out = value;
  // sd-bus allocates the string and leaves it to the caller to free. On failure there is none, and
  // *out keeps its old value.
  free(value);
  return true;
}

bool Uint32Property(sd_bus* bus, const char* object, const char* iface, const char* name,
                    uint32_t* out) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // 'u' is D-Bus's 32-bit unsigned type and has to match the width of *out.
  int r = Sd().bus_get_property_trivial(bus, kService, object, iface, name, &error, 'u', out);
  Sd().bus_error_free(&error);
  return r >= 0;
}

// The Listen property of a socket unit: a(ss), type and address.
bool ListenProperty(sd_bus* bus, const char* object, std::vector<std::string>* out) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r =
      Sd().bus_get_property(bus, kService, object, kSocketIface, "Listen", &error, &reply, "a(ss)");
  Sd().bus_error_free(&error);
  if (r < 0) return false;
  std::vector<std::string> listen;
  r = Sd().bus_message_enter_container(reply, 'a', "(ss)");
  while (r >= 0) {
    const char *type, *address;
    r = Sd().bus_message_read(reply, "(ss)", &type, &address);
    // Zero is the end of the array and a negative value a malformed reply; both leave the loop,
    // and the check after it tells them apart.
    if (r <= 0) break;
    // The address points into the reply, so it is copied before the reply is released.
    if (std::string(type) == "Stream") listen.push_back(address);
  }
  Sd().bus_message_unref(reply);
  if (r < 0) return false;
  out->swap(listen);
  return true;
}

}  // namespace

UnitWatch::~UnitWatch() { Close(); }

void UnitWatch::Close() {
  if (bus_ == nullptr) return;
  // Each slot holds a reference to the bus and a handler that points at this object, so the slots
  // go before the bus does.
  for (sd_bus_slot* slot : slots_) Sd().bus_slot_unref(slot);
  slots_.clear();
  Sd().bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

int UnitWatch::OnUnitSignal(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<UnitWatch*>(self)->units_changed_ = true;
  return 0;
}

int UnitWatch::OnFilesSignal(sd_bus_message*, void* self, sd_bus_error*) {
  auto* watch = static_cast<UnitWatch*>(self);
  watch->units_changed_ = true;
  watch->files_changed_ = true;
  return 0;
}

// Tries the private socket first and falls back to the system bus. A failure at any step leaves
// the object closed, never half subscribed. Without `subscribe` no handler is registered, so the
// changed flags stay as they were and only Query is of use.
bool UnitWatch::Connect(const std::string& root, bool subscribe) {
  Close();
  if (util::LoadSystemdLibrary() == nullptr) return false;
  sd_bus* raw = nullptr;
  const std::string path = RootPath(root, kPrivateSocket);
  // systemd's private socket speaks the protocol without a bus daemon.
  if (access(path.c_str(), F_OK) == 0 && Sd().bus_new(&raw) >= 0) {
    const std::string address = "unix:path=" + path;
    if (Sd().bus_set_address(raw, address.c_str()) < 0 || Sd().bus_start(raw) < 0) {
      Sd().bus_unref(raw);
      raw = nullptr;
    }
  }
  // Only "/" may fall back: the system bus reaches the host's own systemd, whose units would be
  // wrong for a root such as "/tmp/x".
  if (raw == nullptr && (root != "/" || Sd().bus_open_system(&raw) < 0)) return false;
  bus_ = raw;
  Sd().bus_set_method_call_timeout(bus_, kCallTimeoutUs);
  if (!subscribe) return true;
  const struct {
    const char* path;
    const char* iface;
    const char* member;
    sd_bus_message_handler_t handler;
  } kMatches[] = {
      {nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", OnUnitSignal},
      {kManagerPath, kManager, "UnitNew", OnUnitSignal},
      {kManagerPath, kManager, "UnitRemoved", OnUnitSignal},
      {kManagerPath, kManager, "JobRemoved", OnUnitSignal},
      {kManagerPath, kManager, "UnitFilesChanged", OnFilesSignal},
      {kManagerPath, kManager, "Reloading", OnFilesSignal},
  };
  for (const auto& m : kMatches) {
    sd_bus_slot* slot = nullptr;
    if (Sd().bus_match_signal(bus_, &slot, nullptr, m.path, m.iface, m.member, m.handler, this) <
        0) {
      Close();
      return false;
    }
    slots_.push_back(slot);
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The manager sends its unit signals only once a client has subscribed. The handlers are already
  // in place, so none arrives unheard.
  int r = Sd().bus_call_method(bus_, kService, kManagerPath, kManager, "Subscribe", &error, nullptr,
                               "");
  Sd().bus_error_free(&error);
  if (r < 0) {
    Close();
    return false;
  }
  // Whatever changed before the subscription sent no signal here, so a new connection counts as a
  // change of everything.
  units_changed_ = files_changed_ = true;
  return true;
}

int UnitWatch::fd() const { return bus_ != nullptr ? Sd().bus_get_fd(bus_) : -1; }

short UnitWatch::events() const {
  int e = bus_ != nullptr ? Sd().bus_get_events(bus_) : 0;
  return static_cast<short>(e > 0 ? e : POLLIN);
}

// sd-bus gives a point in time on CLOCK_MONOTONIC, not a duration; a poll needs the difference
// from now.
uint64_t UnitWatch::timeout_us() const {
  uint64_t usec = UINT64_MAX;
  if (bus_ != nullptr && Sd().bus_get_timeout(bus_, &usec) < 0) usec = UINT64_MAX;
  return usec;
}

bool UnitWatch::Process() {
  if (bus_ == nullptr) return false;
  // Each round handles at most one message, and 0 means none is left. The bound keeps a flood of
  // signals from holding the thread; the rest stays queued for the next call.
  for (int i = 0; i < 1000; ++i) {
    int r = Sd().bus_process(bus_, nullptr);
    if (r < 0) {
      Close();
      return false;
    }
    if (r == 0) break;
  }
  return true;
}

bool UnitWatch::TakeUnitsChanged() {
  bool changed = units_changed_;
  units_changed_ = false;
  return changed;
}

bool UnitWatch::TakeFilesChanged() {
  bool changed = files_changed_;
  files_changed_ = false;
  return changed;
}

// Fills *out only when the whole query succeeds, so a caller keeps its earlier states on failure.
// Signals that arrive during the blocking calls wait in sd-bus's queue and set their flags at the
// next Process.
bool UnitWatch::Query(const std::vector<std::string>& units, bool with_files,
                      const std::vector<WatchedUnit>& previous, std::vector<WatchedUnit>* out) {
  if (bus_ == nullptr) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::vector<const char*> names;
  for (const std::string& unit : units) names.push_back(unit.c_str());
  // The list is passed as a null-terminated array whose pointers borrow from `units`.
  names.push_back(nullptr);
  // Load and active states of every unit in one call; systemd loads a unit
  // nothing has loaded yet, so that it has a state too.
  int r = Sd().bus_message_new_method_call(bus_, &call, kService, kManagerPath, kManager,
                                           "ListUnitsByNames");
  if (r >= 0) r = Sd().bus_message_append_strv(call, const_cast<char**>(names.data()));
  if (r >= 0) r = Sd().bus_call(bus_, call, 0, &error, &reply);
  Sd().bus_message_unref(call);
  Sd().bus_error_free(&error);
  if (r < 0) return false;
  std::vector<WatchedUnit> found;
  std::vector<std::string> objects;
  r = Sd().bus_message_enter_container(reply, 'a', "(ssssssouso)");
  while (r >= 0) {
    const char *name, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
    uint32_t job_id;
    // All ten fields must be read to reach the next entry, though only the load state, active
    // state and object path are kept.
    r = Sd().bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                              &following, &path, &job_id, &job_type, &job_path);
    if (r <= 0) break;
    WatchedUnit unit;
    unit.state.load_state = load;
    unit.state.active_state = active;
    found.push_back(unit);
    objects.push_back(path);
  }
  Sd().bus_message_unref(reply);
  // Answers are paired with `units` by position, so a different count, say two for three units,
  // makes the pairing meaningless and fails the query.
  if (r < 0 || found.size() != units.size()) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    WatchedUnit& unit = found[i];
    const char* object = objects[i].c_str();
    // `previous` is matched by index and must come from the same list. With two earlier states and
    // three units, the third is asked even without `with_files`.
    if (with_files || i >= previous.size()) {
      if (!StringProperty(bus_, object, kUnit, "UnitFileState", &unit.state.unit_file_state)) {
        return false;
      }
    } else {
      unit.state.unit_file_state = previous[i].state.unit_file_state;
    }
    // A unit that is not loaded, "not-found" for one, keeps an empty control group, a main PID of
    // 0 and no listen addresses.
    if (unit.state.load_state != "loaded") continue;
    // Best effort: a unit of another type has neither.
    if (EndsWith(units[i], ".service")) {
      StringProperty(bus_, object, kServiceIface, "ControlGroup", &unit.control_group);
      Uint32Property(bus_, object, kServiceIface, "MainPID", &unit.main_pid);
    } else if (EndsWith(units[i], ".socket")) {
      ListenProperty(bus_, object, &unit.listen);
    }
  }
  out->swap(found);
  return true;
}

}  // namespace orva
