/*
 * Turns an event id into the text shown for it, by a linear search of a fixed table with a generic
 * text for ids not found there.
 */
#include "services/event_catalogue.h"

#include <stdio.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_ssh.h"

namespace orva {
namespace {

const struct {
  uint32_t id;
  const char* text;
} kCatalogue[] = {
    {0x11B00100, "Telnet service was enabled."},
    {0x11B00101, "Telnet service was disabled."},
    {0x11B00106, "Failed to enable Telnet service."},
    {0x11B00107, "Failed to disable Telnet service."},
    {ORVA_EVENT_CHANGE_UNDONE, "A change that failed was undone: the service was restored."},
    {ORVA_EVENT_CHANGE_UNDO_FAILED, "Undoing a change failed for the service."},
    {ORVA_EVENT_CHANGE_EXPIRED, "A change not confirmed in time was undone."},
    {ORVA_EVENT_CHANGE_REVERTED, "A pending change was undone on request."},
    {ORVA_EVENT_CHANGE_CONFIRMED, "A pending change was confirmed and kept."},
    {ORVA_EVENT_CHANGE_INTERRUPTED, "A change cut off by a stop of the host was undone."},
    {ORVA_EVENT_AUTHORIZED_KEY_ADDED, "An authorized SSH key was added."},
    {ORVA_EVENT_AUTHORIZED_KEY_REMOVED, "An authorized SSH key was removed."},
};

}  // namespace

// The id is compared as unsigned, so one with the top bit set, negative as int32_t, still matches
// its hexadecimal entry. With duplicate ids the first entry would win.
std::string EventMessage(int32_t event_id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id == static_cast<uint32_t>(event_id)) return entry.text;
  }
  // The generic text is 24 characters plus the terminator, for example "System event 0x0000002A."
  // for 42.
  char text[48];
  snprintf(text, sizeof text, "System event 0x%08X.", static_cast<uint32_t>(event_id));
  return text;
}

}  // namespace orva
