// libsystemd, loaded on its first use instead of at every start: it and the
// libraries it brings (libgcrypt, liblzma, libzstd, liblz4, libcap,
// libgpg-error) are about 1 ms of each start of the host, and only a host
// under a service manager (READY, the journal) or the systemd backend's bus
// uses it.
#ifndef ORVA_UTIL_SYSTEMD_LIBRARY_H_
#define ORVA_UTIL_SYSTEMD_LIBRARY_H_

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace orva {
namespace util {

// The entry points of libsystemd the host and the platform use, named as
// libsystemd names them without "sd_".
struct SystemdLibrary {
  decltype(&sd_notify) notify;
  decltype(&sd_journal_sendv) journal_sendv;
  decltype(&sd_bus_new) bus_new;
  decltype(&sd_bus_set_address) bus_set_address;
  decltype(&sd_bus_start) bus_start;
  decltype(&sd_bus_open_system) bus_open_system;
  decltype(&sd_bus_unref) bus_unref;
  decltype(&sd_bus_flush_close_unref) bus_flush_close_unref;
  decltype(&sd_bus_set_method_call_timeout) bus_set_method_call_timeout;
  decltype(&sd_bus_match_signal) bus_match_signal;
  decltype(&sd_bus_slot_unref) bus_slot_unref;
  decltype(&sd_bus_get_fd) bus_get_fd;
  decltype(&sd_bus_get_events) bus_get_events;
  decltype(&sd_bus_get_timeout) bus_get_timeout;
  decltype(&sd_bus_process) bus_process;
  decltype(&sd_bus_call) bus_call;
  decltype(&sd_bus_call_method) bus_call_method;
  decltype(&sd_bus_get_property) bus_get_property;
  decltype(&sd_bus_get_property_string) bus_get_property_string;
  decltype(&sd_bus_get_property_trivial) bus_get_property_trivial;
  decltype(&sd_bus_message_new_method_call) bus_message_new_method_call;
  decltype(&sd_bus_message_append_strv) bus_message_append_strv;
  decltype(&sd_bus_message_enter_container) bus_message_enter_container;
  decltype(&sd_bus_message_read) bus_message_read;
  decltype(&sd_bus_message_unref) bus_message_unref;
  decltype(&sd_bus_error_free) bus_error_free;
};

// libsystemd's functions, loaded by the first call (which blocks on the
// loader for about a millisecond) and kept for the process; null when
// libsystemd cannot be loaded or lacks one of them, logged once through
// syslog(3) by that first call. Thread-safe; must not be first called from
// inside a syslog(3) that would itself use it.
const SystemdLibrary* LoadSystemdLibrary();

}  // namespace util
}  // namespace orva

#endif  // ORVA_UTIL_SYSTEMD_LIBRARY_H_
