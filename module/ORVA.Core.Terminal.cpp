// The module's boundary with the host: the API table and its entry points.
// Only GetAPITable and gTable are exported; everything else is hidden.
#include "module/TerminalServiceHandler.h"
#include "platform/orva_api.h"

#define TERMINAL_EXPORT __attribute__((visibility("default")))

namespace {

void TerminalGet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  TerminalServiceHandler handler(request, response);
  handler.Get(1);
}

void TerminalSet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  TerminalServiceHandler handler(request, response);
  handler.Set(1);
}

void TerminalGetV2(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  TerminalServiceHandler handler(request, response);
  handler.Get(2);
}

void TerminalSetV2(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  TerminalServiceHandler handler(request, response);
  handler.Set(2);
}

}  // namespace

// Constant data, complete at load time: the host may read it from any thread.
extern "C" TERMINAL_EXPORT const APITableEntry gTable[5] = {
    {"ORVA.Core.Terminal", 1, "get", TerminalGet},
    {"ORVA.Core.Terminal", 1, "set", TerminalSet},
    {"ORVA.Core.Terminal", 2, "get", TerminalGetV2},
    {"ORVA.Core.Terminal", 2, "set", TerminalSetV2},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" TERMINAL_EXPORT const APITableEntry* GetAPITable(void) { return gTable; }
