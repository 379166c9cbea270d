// "ORVA.Example.Hello": the smallest outside module, built against the
// installed headers with nothing but
//   c++ -shared -fPIC hello_module.cpp $(pkg-config --cflags --libs orva-module)
// "get" answers {"greeting":"hello, <name>"} and the platform's SSH port.
#include "platform/orva_api.h"
#include "platform/orva_services.h"

namespace {

void HelloGet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["greeting"] = "hello, " + request->GetParam("name", "world").asString();
  SSH_SERVICE_CONF conf = {};
  if (ORVAServiceSSHConfGet(&conf) == 0) data["ssh_port"] = conf.port;
  response->SetSuccess(data);
}

}  // namespace

extern "C" const APITableEntry gTable[] = {
    {"ORVA.Example.Hello", 1, "get", HelloGet},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APITableEntry* GetAPITable(void) { return gTable; }
