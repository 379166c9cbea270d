#include "host/changes/audit_trail.h"

#include <set>
#include <string_view>

#include "host/wire/json_text.h"

namespace orva_host {
namespace {

// The documented parameters of each API whose values are no secret: only
// these are kept in clear. Anything else, of these APIs or of any other
// module, may be a key, a PIN or a password under a name of its own.
struct ClearParams {
  const char* api;
  std::set<std::string_view> names;
};
const ClearParams kClearParams[] = {
    {"ORVA.Core.Terminal", {"enable_ssh", "enable_telnet", "ssh_port", "ssh_hw_acc_cipher_only"}},
    {"ORVA.Core.SSHPolicy", {"profile", "host"}},
    {"ORVA.Host", {"id", "user"}},
};

const std::set<std::string_view>* ClearNamesOf(std::string_view api) {
  for (const ClearParams& entry : kClearParams) {
    if (api == entry.api) return &entry.names;
  }
  return nullptr;
}

bool IsClearValue(const Json::Value& value) {
  return value.isBool() || value.isNumeric() || value.isString() || value.isNull();
}

}  // namespace

Json::Value ParamsWithoutSecrets(std::string_view api, const Json::Value& params) {
  if (!params.isObject()) return Json::Value(kHiddenParam);
  const std::set<std::string_view>* clear = ClearNamesOf(api);
  Json::Value out(Json::objectValue);
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string name = it.name();
    const bool shown = clear != nullptr && clear->count(name) != 0 && IsClearValue(*it);
    out[name] = shown ? *it : Json::Value(kHiddenParam);
  }
  return out;
}

std::string AuditParamsText(std::string_view api, const Json::Value& params) {
  std::string text;
  AppendJson(ParamsWithoutSecrets(api, params), &text);
  return text;
}

}  // namespace orva_host
