// "ORVA.Test.Echo": a module for the host's tests. "get" echoes its
// parameters with their JSON types; "set" counts its calls with a
// deliberately racy read-sleep-write, so that overlapping calls lose counts;
// "list" reports the count (after "wait_ms" milliseconds: a read that
// blocks); "slow" takes a second, "stuck" a minute, "switch_then_stuck"
// switches telnet on through the platform and then takes a minute; the
// other methods misbehave on purpose.
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/orva_api.h"
#include "platform/orva_services.h"

namespace {

// Changes run one at a time (the host's writer queue); "list" reads it
// beside them.
std::atomic<int> g_set_calls{0};

const char* TypeName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return "int";
    case Json::uintValue:
      return "uint";
    case Json::realValue:
      return "real";
    case Json::stringValue:
      return "string";
    case Json::booleanValue:
      return "bool";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
  }
  return "?";
}

void EchoGet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  const Json::Value& params = request->Params();
  for (const std::string& name : params.getMemberNames()) {
    const Json::Value value = request->GetParam(name, Json::Value());
    Json::Value entry(Json::objectValue);
    entry["type"] = TypeName(value);
    entry["is_int"] = value.isInt();
    entry["value"] = value;
    data[name] = entry;
  }
  response->SetSuccess(data);
}

void EchoSet(ORVA::APIRequest*, ORVA::APIResponse* response) {
  const int seen = g_set_calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  g_set_calls.store(seen + 1);
  response->SetSuccess(Json::Value());
}

void EchoList(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  const int wait_ms = request->GetParam("wait_ms", Json::Value(0)).asInt();
  if (wait_ms > 0) {
    syslog(LOG_INFO, "echo list waits %d ms", wait_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10000)));
  }
  Json::Value data(Json::objectValue);
  data["set_calls"] = g_set_calls.load();
  response->SetSuccess(data);
}

void EchoFail(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  response->SetError(request->GetParam("code", Json::Value(2401)).asInt(), Json::Value());
}

void EchoThrow(ORVA::APIRequest*, ORVA::APIResponse*) { throw std::runtime_error("echo threw"); }

void EchoThrowInt(ORVA::APIRequest*, ORVA::APIResponse*) { throw 42; }

// Lets a test stop the host while a call is in progress.
void EchoSlow(ORVA::APIRequest*, ORVA::APIResponse* response) {
  syslog(LOG_INFO, "echo slow call started");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  response->SetSuccess(Json::Value("slow"));
}

// A call that does not come back for a minute: a module stuck on a hung file
// system, say.
void EchoStuck(ORVA::APIRequest*, ORVA::APIResponse* response) {
  syslog(LOG_INFO, "echo stuck call started");
  std::this_thread::sleep_for(std::chrono::seconds(60));
  response->SetSuccess(Json::Value("stuck"));
}

// A change under way when the host stops: it has written through the
// platform, and waits.
void EchoSwitchThenStuck(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  if (ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE) != 0) {
    response->SetError(2401, Json::Value());
    return;
  }
  EchoStuck(request, response);
}

void EchoSilent(ORVA::APIRequest*, ORVA::APIResponse*) {}

void EchoTwice(ORVA::APIRequest*, ORVA::APIResponse* response) {
  response->SetSuccess(Json::Value(1));
  response->SetSuccess(Json::Value(2));
}

const APITableEntry gTable[] = {
    {"ORVA.Test.Echo", 1, "get", EchoGet},       {"ORVA.Test.Echo", 1, "set", EchoSet},
    {"ORVA.Test.Echo", 1, "list", EchoList},     {"ORVA.Test.Echo", 1, "fail", EchoFail},
    {"ORVA.Test.Echo", 1, "throw", EchoThrow},   {"ORVA.Test.Echo", 1, "throw_int", EchoThrowInt},
    {"ORVA.Test.Echo", 1, "silent", EchoSilent}, {"ORVA.Test.Echo", 1, "slow", EchoSlow},
    {"ORVA.Test.Echo", 1, "stuck", EchoStuck},
    {"ORVA.Test.Echo", 1, "switch_then_stuck", EchoSwitchThenStuck},   {"ORVA.Test.Echo", 1, "twice", EchoTwice},
    {"ORVA.Test.Echo", 2, "get", EchoGet},       {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable(void) {
  return gTable;
}
