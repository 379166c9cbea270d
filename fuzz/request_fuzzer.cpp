// Fuzzes one /api call from its raw parameters to the module's answer: the
// host's decoding of the query string and of a form or JSON body, the
// lookup of (api, version, method) in the module's table, and the call of
// the real handler against the recording fake platform.
//
// Input: byte 0 chooses the body kind (none, form, JSON) and the table row
// used when the call names no api/version/method; byte 1 scripts the fake
// platform (service states, configuration, failures); the rest is
// "<query>\n<body>".
//
// Checked on every input: the decoders never crash; a call that reaches the
// module gets exactly one answer, success or one of the module's three
// codes with null data; a "get" success has the members of its version with
// their JSON types; a refused parameter (2402) changes nothing; "get" never
// changes anything.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/wire/request_params.h"
#include "platform/orva_api.h"
#include "tests/fake/fake_platform.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "request_fuzzer: %s\n", what);
    std::abort();
  }
}

// Scripts the fake from one byte, so that most paths of "get" and "set"
// are reachable.
void ScriptPlatform(uint8_t bits) {
  orva_fake::Reset();
  orva_fake::SetRecording(true);
  orva_fake::Script& script = orva_fake::CurrentScript();
  script.answers["OLIBServiceIsEnabled:ssh-shell"] = {bits & 1 ? 1 : 0};
  script.answers["ORVAServiceStatusGet:4"] = {bits & 2 ? 1 : 0};
  script.ssh_conf = {22, bits & 4 ? 1 : 0, bits & 8 ? 1 : 0};
  if (bits & 16) script.system_conf["supportssh"] = "no";
  switch (bits >> 5) {
    case 1:
      script.answers["ORVAServiceSSHConfGet"] = {-1};
      break;
    case 2:
      script.answers["WebUtils::IsPortConflict"] = {1};
      break;
    case 3:
      script.answers["ORVAServiceSSHConfSet"] = {-1};
      break;
    case 4:
      script.answers["OLIBServiceRestart"] = {-1};
      break;
    case 5:  // the second query sees a switch take effect (unscripted: never)
      script.answers["ORVAServiceStatusGet:4"] = {bits & 2 ? 1 : 0, bits & 2 ? 0 : 1};
      script.answers["OLIBServiceIsEnabled:ssh-shell"] = {bits & 1 ? 1 : 0, bits & 1 ? 0 : 1};
      script.answers["OLIBServiceIsEnabled:sftp"] = {1};
      break;
    case 6:
      script.answers["ORVAServiceActionSet:4"] = {1};
      script.answers["OLIBServiceStart"] = {1};
      script.answers["OLIBServiceStop"] = {1};
      break;
    case 7:
      script.answers["ORVAFwRuleHup"] = {-1};
      break;
    default:
      break;
  }
}

bool ChangesState(const std::string& call) {
  static const char* const kChanging[] = {
      "ORVAServiceActionSet", "ORVAServiceSSHConfSet", "OLIBServiceStart", "OLIBServiceStop",
      "OLIBServiceRestart",   "ORVAFwRuleHup",         "ORVALogSet1",
  };
  for (const char* name : kChanging) {
    const std::string prefix = std::string(name) + "(";
    if (call.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool AnyStateChange() {
  for (const std::string& call : orva_fake::PlatformCalls()) {
    if (ChangesState(call)) return true;
  }
  return false;
}

void CheckGetAnswer(const Json::Value& data, int version) {
  Check(data.isObject(), "get answered a non-object");
  Check(data["enable_ssh"].isBool() && data["enable_telnet"].isBool(), "get: service members");
  if (version == 2) {
    Check(data.size() == 6, "get v2: not six members");
    Check(data["ssh_port"].isUInt(), "get v2: ssh_port not unsigned");
    Check(data["ssh_hw_acc_cipher_support"].isBool() && data["ssh_hw_acc_cipher_only"].isBool(),
          "get v2: cipher members");
    Check(data["ssh_hw_acc_cipher_list"] == Json::Value(""), "get v2: cipher list not empty");
  } else {
    Check(data.size() == 2, "get v1: not two members");
  }
}

const Json::Value* Member(const Json::Value& object, std::string_view name) {
  return object.find(name.data(), name.data() + name.size());
}

// The router's lookup of a decoded call in the module's table.
const APITableEntry* FindRow(const Json::Value& params, int default_row) {
  const APITableEntry* table = GetAPITable();
  const Json::Value* api = Member(params, "api");
  const Json::Value* version = Member(params, "version");
  const Json::Value* method = Member(params, "method");
  if (api == nullptr && version == nullptr && method == nullptr) return &table[default_row];
  if (api == nullptr || !api->isString() || version == nullptr || !version->isInt() ||
      method == nullptr || !method->isString()) {
    return nullptr;
  }
  for (const APITableEntry* row = table; row->api != nullptr; ++row) {
    if (api->asString() == row->api && version->asInt() == row->version &&
        method->asString() == row->method) {
      return row;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = rest.find('\n');
  const std::string_view query = rest.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  Json::Value params(Json::objectValue);
  if (!orva_host::DecodeFormParams(query, &params)) return 0;
  switch (mode & 3) {
    case 1:
      if (!orva_host::DecodeFormParams(body, &params)) return 0;
      break;
    case 2:
      if (!orva_host::DecodeJsonObjectParams(body, &params)) return 0;
      break;
    default:
      break;
  }
  Check(params.isObject(), "decoded parameters are not an object");

  const APITableEntry* row = FindRow(params, (mode >> 2) & 3);
  if (row == nullptr) return 0;
  params.removeMember("api");
  params.removeMember("version");
  params.removeMember("method");

  ScriptPlatform(data[1]);
  ORVA::APIRequest request(std::move(params));
  ORVA::APIResponse response;
  row->handler(&request, &response);

  Check(response.AnswerCount() == 1, "not exactly one answer");
  const bool is_get = std::string(row->method) == "get";
  if (response.Succeeded()) {
    if (is_get) {
      CheckGetAnswer(response.Data(), row->version);
    } else {
      Check(response.Data().isNull(), "set answered data");
    }
  } else {
    const int32_t code = response.ErrorCode();
    Check(code == 2401 || code == 2402 || code == 2403, "unknown error code");
    Check(response.Data().isNull(), "error with data");
    Check(!orva_fake::LogLines().empty(), "error without a log line");
    if (code == 2402) Check(!AnyStateChange(), "a refused parameter changed something");
  }
  if (is_get) Check(!AnyStateChange(), "get changed something");
  return 0;
}
