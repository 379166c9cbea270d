/*
 * Loads libsystemd at run time and hands out a table of its functions. The first
 * LoadSystemdLibrary call runs Load, which opens the library and fills the table symbol by symbol;
 * later calls return the same pointer. The result is all or nothing, so a caller that gets a
 * non-null table can use every entry without checking it.
 */
#include "util/systemd_library.h"

#include <dlfcn.h>
#include <syslog.h>

#include <mutex>

#include "util/library_symbol.h"

namespace orva {
namespace util {
namespace {

// The soname the package's libsystemd0 provides.
constexpr char kSystemdSoname[] = "libsystemd.so.0";

template <typename Function>
bool Find(void* library, const char* name, Function* out) {
  return FindLibrarySymbol(library, kSystemdSoname, name, "", out);
}

const SystemdLibrary* Load() {
  // RTLD_NOW resolves the library's undefined functions here, so a broken dependency fails the
  // load instead of a later call. RTLD_LOCAL keeps its symbols out of global lookup; they are
  // reached through this handle.
  void* library = dlopen(kSystemdSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    syslog(LOG_ERR, "cannot load %s: %s", kSystemdSoname, dlerror());
    return nullptr;
  }
  static SystemdLibrary sd;  // the library stays loaded for the process
  // The chain stops at the first missing symbol, so just that one is logged and the entries after
  // it stay null; the partly filled table is then withheld. A new member of the table needs its
  // line here.
  const bool found =
      Find(library, "sd_notify", &sd.notify) &&
      Find(library, "sd_journal_sendv", &sd.journal_sendv) &&
      Find(library, "sd_bus_new", &sd.bus_new) &&
      Find(library, "sd_bus_set_address", &sd.bus_set_address) &&
      Find(library, "sd_bus_start", &sd.bus_start) &&
      Find(library, "sd_bus_open_system", &sd.bus_open_system) &&
      Find(library, "sd_bus_unref", &sd.bus_unref) &&
      Find(library, "sd_bus_flush_close_unref", &sd.bus_flush_close_unref) &&
      Find(library, "sd_bus_set_method_call_timeout", &sd.bus_set_method_call_timeout) &&
      Find(library, "sd_bus_match_signal", &sd.bus_match_signal) &&
      Find(library, "sd_bus_slot_unref", &sd.bus_slot_unref) &&
      Find(library, "sd_bus_get_fd", &sd.bus_get_fd) &&
      Find(library, "sd_bus_get_events", &sd.bus_get_events) &&
      Find(library, "sd_bus_get_timeout", &sd.bus_get_timeout) &&
      Find(library, "sd_bus_process", &sd.bus_process) &&
      Find(library, "sd_bus_call", &sd.bus_call) &&
      Find(library, "sd_bus_call_method", &sd.bus_call_method) &&
      Find(library, "sd_bus_get_property", &sd.bus_get_property) &&
      Find(library, "sd_bus_get_property_string", &sd.bus_get_property_string) &&
      Find(library, "sd_bus_get_property_trivial", &sd.bus_get_property_trivial) &&
      Find(library, "sd_bus_message_new_method_call", &sd.bus_message_new_method_call) &&
      Find(library, "sd_bus_message_append_strv", &sd.bus_message_append_strv) &&
      Find(library, "sd_bus_message_enter_container", &sd.bus_message_enter_container) &&
      Find(library, "sd_bus_message_read", &sd.bus_message_read) &&
      Find(library, "sd_bus_message_unref", &sd.bus_message_unref) &&
      Find(library, "sd_bus_error_free", &sd.bus_error_free);
  return found ? &sd : nullptr;
}

}  // namespace

const SystemdLibrary* LoadSystemdLibrary() {
  static std::once_flag once;
  static const SystemdLibrary* loaded = nullptr;
  // A failed load counts as done too: null is kept and no later call tries again. Threads that
  // arrive during the load wait for it.
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

}  // namespace util
}  // namespace orva
