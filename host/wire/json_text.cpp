#include "host/wire/json_text.h"

#include <json/writer.h>

#include <cmath>

namespace orva_host {
namespace {

void AppendString(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace

void AppendJson(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return;
    case Json::intValue:
      out->append(std::to_string(value.asLargestInt()));
      return;
    case Json::uintValue:
      out->append(std::to_string(value.asLargestUInt()));
      return;
    case Json::realValue: {
      const double d = value.asDouble();
      out->append(std::isfinite(d) ? Json::valueToString(d) : std::string("null"));
      return;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      AppendString(begin, end, out);
      return;
    }
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex n = value.size();
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        if (i != 0) out->push_back(',');
        AppendJson(value[i], out);
      }
      out->push_back(']');
      return;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        AppendString(begin, end, out);
        out->push_back(':');
        AppendJson(*it, out);
      }
      out->push_back('}');
      return;
    }
  }
}

std::string SuccessBody(const Json::Value& data) {
  std::string body;
  body.reserve(64);
  body.append("{\"success\":true,\"data\":");
  AppendJson(data, &body);
  body.push_back('}');
  return body;
}

std::string ErrorBody(int32_t code, const Json::Value& data) {
  std::string body;
  body.reserve(64);
  body.append("{\"success\":false,\"error\":{\"code\":");
  body.append(std::to_string(code));
  if (!data.isNull()) {
    body.append(",\"data\":");
    AppendJson(data, &body);
  }
  body.append("}}");
  return body;
}

std::string WithMembers(std::string body, const Json::Value& members) {
  if (!members.isObject() || members.empty() || body.empty() || body.back() != '}') return body;
  body.pop_back();
  for (const std::string& name : members.getMemberNames()) {
    body.push_back(',');
    AppendJson(Json::Value(name), &body);
    body.push_back(':');
    AppendJson(members[name], &body);
  }
  body.push_back('}');
  return body;
}

}  // namespace orva_host
