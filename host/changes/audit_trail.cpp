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
  // Members kept as they are: "change" of a keep or an undo holds the
  // pending change's parameters, filtered by their own API's list when the
  // change was made.
  std::set<std::string_view> filtered_already = {};
};
const ClearParams kClearParams[] = {
    {"ORVA.Core.Terminal", {"enable_ssh", "enable_telnet", "ssh_port", "ssh_hw_acc_cipher_only"}},
    {"ORVA.Core.SSHPolicy", {"profile", "host"}},
    // A public key and its fingerprint are no secret.
    {"ORVA.Core.SSHAuthorizedKeys", {"user", "key", "fingerprint"}},
    {"ORVA.Host", {"id", "user"}, {"change"}},
};

const ClearParams* ClearParamsOf(std::string_view api) {
  for (const ClearParams& entry : kClearParams) {
    if (api == entry.api) return &entry;
  }
  return nullptr;
}

bool IsClearValue(const Json::Value& value) {
  return value.isBool() || value.isNumeric() || value.isString() || value.isNull();
}

}  // namespace

Json::Value ParamsWithoutSecrets(std::string_view api, const Json::Value& params) {
  if (!params.isObject()) return Json::Value(kHiddenParam);
  const ClearParams* clear = ClearParamsOf(api);
  Json::Value out(Json::objectValue);
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string name = it.name();
    const bool shown =
        clear != nullptr && ((clear->names.count(name) != 0 && IsClearValue(*it)) ||
                             (clear->filtered_already.count(name) != 0 && it->isObject()));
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
