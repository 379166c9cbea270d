// Whether a switched service reached the state asked for.
#include <cstring>

#include "module/TerminalServiceHandler.h"
#include "platform/orva_services.h"

bool TerminalServiceHandler::CheckApplyStatus(const char* service, bool expected) {
  if (std::strcmp(service, "telnet") == 0) {
    // A telnet status other than 0 and 1 is neither on nor off.
    return ORVAServiceStatusGet(SERVICE_TELNET) == (expected ? 1 : 0);
  }
  const bool on = OLIBServiceIsEnabled(service) == 1;
  return on == expected;
}
