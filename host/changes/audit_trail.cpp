#include "host/changes/audit_trail.h"

#include <algorithm>
#include <cctype>

#include "host/wire/json_text.h"

namespace orva_host {
namespace {

bool IsSecretName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"password", "passwd", "token", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Json::Value WithoutSecrets(const Json::Value& value) {
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.name();
      out[name] = IsSecretName(name) ? Json::Value("(hidden)") : WithoutSecrets(*it);
    }
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(WithoutSecrets(item));
    return out;
  }
  return value;
}

}  // namespace

Json::Value ParamsWithoutSecrets(const Json::Value& params) { return WithoutSecrets(params); }

std::string AuditParamsText(const Json::Value& params) {
  std::string text;
  AppendJson(WithoutSecrets(params), &text);
  return text;
}

}  // namespace orva_host
