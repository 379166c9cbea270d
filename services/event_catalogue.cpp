#include "services/event_catalogue.h"

#include <stdio.h>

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
};

}  // namespace

std::string EventMessage(int32_t event_id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id == static_cast<uint32_t>(event_id)) return entry.text;
  }
  char text[48];
  snprintf(text, sizeof text, "System event 0x%08X.", static_cast<uint32_t>(event_id));
  return text;
}

}  // namespace orva
