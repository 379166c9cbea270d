// "ORVA.Test.Shadow": loaded after "ORVA.Test.Echo" (name order), it repeats
// the echo module's ("ORVA.Test.Echo", 1, "get") row, which the host must
// refuse, and adds a row of its own, which the host must serve.
#include "platform/orva_api.h"

namespace {

void ShadowGet(ORVA::APIRequest*, ORVA::APIResponse* response) {
  response->SetSuccess(Json::Value("shadow"));
}

const APITableEntry gTable[] = {
    {"ORVA.Test.Echo", 1, "get", ShadowGet},
    {"ORVA.Test.Shadow", 1, "get", ShadowGet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable(void) {
  return gTable;
}
