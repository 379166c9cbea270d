/*
 * Builds JSON text by appending to one string. AppendJson() switches on the value's type and calls
 * itself for nested arrays and objects, while strings and member names both pass through
 * AppendString(), which copies unescaped stretches whole and uses a table to find the bytes that
 * need an escape. The envelope builders put literal text around these pieces, and AppendMembers()
 * adds the extra members before the closing brace.
 */
#include "host/wire/json_text.h"

#include <json/writer.h>

#include <cmath>

namespace orva_host {
namespace {

constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == 0x7f;
}

// NeedsEscape() of every byte, looked up once per character of an answer.
struct EscapeTable {
  constexpr EscapeTable() : escaped() {
    // An int rather than an unsigned char: c must reach 256 for the loop to end.
    for (int c = 0; c < 256; ++c) escaped[c] = NeedsEscape(static_cast<unsigned char>(c));
  }
  bool escaped[256];
};
constexpr EscapeTable kEscapes;

void AppendString(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* run = begin;  // characters since the last escape, appended at once
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscapes.escaped[c]) continue;
    out->append(run, p - run);
    run = p + 1;
    switch (c) {
      case '"':
        out->append("\\\"", 2);
        break;
      case '\\':
        out->append("\\\\", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      case '\r':
        out->append("\\r", 2);
        break;
      case '\t':
        out->append("\\t", 2);
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out->append(escape, sizeof(escape));
      }
    }
  }
  // Whatever follows the last escape; a string without escapes is copied here in one go.
  out->append(run, end - run);
  out->push_back('"');
}

// `,"name":value` for each member of the object `members`, in its order.
void AppendMembers(const Json::Value& members, std::string* out) {
  // Each member brings its own leading comma, so the text already in `out` has to end with a
  // member.
  for (auto it = members.begin(); it != members.end(); ++it) {
    out->push_back(',');
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    AppendString(begin, end, out);
    out->push_back(':');
    AppendJson(*it, out);
  }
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
      // NaN and infinity have no JSON spelling, so they are sorted out before the conversion.
      out->append(std::isfinite(d) ? Json::valueToString(d) : std::string("null"));
      return;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Gives both ends of the text, so a NUL inside the string does not cut it short.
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

std::string SuccessBody(const Json::Value& data, const Json::Value& members) {
  std::string body;
  body.reserve(256);
  body.append("{\"success\":true,\"data\":");
  AppendJson(data, &body);
  // The default argument is a null value, not an object, so it adds nothing.
  if (members.isObject()) AppendMembers(members, &body);
  body.push_back('}');
  return body;
}

std::string ErrorBody(int32_t code, const Json::Value& data, const Json::Value& members) {
  std::string body;
  body.reserve(64);
  body.append("{\"success\":false,\"error\":{\"code\":");
  body.append(std::to_string(code));
  if (!data.isNull()) {
    body.append(",\"data\":");
    AppendJson(data, &body);
  }
  body.push_back('}');
  // After the brace that closes "error", so these members stand beside it, not within it.
  if (members.isObject()) AppendMembers(members, &body);
  body.push_back('}');
  return body;
}

std::string WithMembers(std::string body, const Json::Value& members) {
  // Nothing to add, or no closing brace to take off: the text goes back unchanged.
  if (!members.isObject() || members.empty() || body.empty() || body.back() != '}') return body;
  body.pop_back();
  AppendMembers(members, &body);
  body.push_back('}');
  return body;
}

}  // namespace orva_host
