#include "host/wire/request_params.h"

#include <json/reader.h>

#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <memory>
#include <string>

namespace orva_host {
namespace {

std::unique_ptr<Json::CharReader> MakeStrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = false;  // a parameter may be any JSON value
  builder.settings_["stackLimit"] = kMaxJsonDepth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Strict parse of the whole of `text`: no comments, no trailing garbage, no
// duplicate keys, no NaN. The reader throws when the nesting is too deep.
bool ParseStrictJson(std::string_view text, Json::Value* out) {
  thread_local std::unique_ptr<Json::CharReader> reader = MakeStrictReader();
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

// False when `text` certainly is no JSON text: it starts with a letter
// that starts no JSON literal ("get", "ORVA.Core.Terminal"), which is most
// parameters, and a failed parse costs the reader's error messages.
// Anything else goes to the reader ('+', white space, a byte order mark).
bool MayBeJson(std::string_view text) {
  if (text.empty()) return false;
  const char c = text[0];
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !letter || c == 't' || c == 'f' || c == 'n' || c == 'N' || c == 'I';
}

// A decimal integer of at most 18 digits as JSON writes it ("2222", "-5"):
// what the reader makes of it (a 64-bit integer), without the reader. False
// for anything else ("-0", "007", "1e3"), which goes to the reader.
bool DecodeShortInteger(std::string_view text, Json::Value* out) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 ||
      (digits[0] == '0' && (negative || digits.size() > 1))) {
    return false;
  }
  Json::Int64 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = Json::Value(negative ? -value : value);
  return true;
}

// Characters allowed unescaped in a query or form part: RFC 3986 pchar,
// "/" and "?", less the separator "&" (split off before).
constexpr bool IsQueryChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
    case '=':
      return true;
    default:
      return false;
  }
}

// IsQueryChar() of every byte, looked up once per character of a request.
struct QueryCharTable {
  constexpr QueryCharTable() : allowed() {
    for (int c = 0; c < 256; ++c) allowed[c] = IsQueryChar(static_cast<unsigned char>(c));
  }
  bool allowed[256];
};
constexpr QueryCharTable kQueryChars;

// Percent-decodes one key or value ('+' is a space) into `*out`; false when
// it holds a character that needs escaping, a bad escape, or decodes to
// text that is not clean UTF-8.
bool Decode(std::string_view part, std::string* out) {
  bool escaped = false;
  for (char c : part) {
    if (!kQueryChars.allowed[static_cast<unsigned char>(c)]) return false;
    escaped = escaped || c == '%' || c == '+';
  }
  if (!escaped) {
    // Most keys and values: nothing to decode ("api", "get", "2").
    out->assign(part.data(), part.size());
    return IsCleanUtf8(*out);
  }
  auto encoded =
      boost::urls::make_pct_string_view(boost::urls::string_view(part.data(), part.size()));
  if (!encoded) return false;
  encoded->decode(boost::urls::encoding_opts(/*space_as_plus=*/true),
                  boost::urls::string_token::assign_to(*out));
  return IsCleanUtf8(*out);
}

ParamSlot* SlotFor(std::string_view key, ParamSlot* slots, size_t slot_count) {
  for (size_t i = 0; i < slot_count; ++i) {
    if (slots[i].key == key) return &slots[i];
  }
  return nullptr;
}

// Whether `key` is already given, in its slot or in `params`.
bool Given(std::string_view key, const ParamSlot* slot, const Json::Value& params) {
  if (slot != nullptr) return slot->given;
  return params.find(key.data(), key.data() + key.size()) != nullptr;
}

}  // namespace

bool IsCleanUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return false;
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

Json::Value DecodeParamValue(std::string_view text) {
  Json::Value value;
  if (DecodeShortInteger(text, &value)) return value;
  if (MayBeJson(text) && ParseStrictJson(text, &value)) return value;
  return Json::Value(text.data(), text.data() + text.size());
}

bool DecodeFormParams(std::string_view encoded, Json::Value* params, ParamSlot* slots,
                      size_t slot_count) {
  std::string key;
  std::string value;
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;  // "a=1&&b=2"
    const size_t equals = pair.find('=');
    const std::string_view raw_key = pair.substr(0, equals);
    const std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (raw_key.empty()) return false;  // "=x"
    if (!Decode(raw_key, &key) || key.empty()) return false;
    ParamSlot* slot = SlotFor(key, slots, slot_count);
    if (Given(key, slot, *params) || !Decode(raw_value, &value)) return false;
    if (slot != nullptr) {
      slot->value = DecodeParamValue(value);
      slot->given = true;
    } else {
      (*params)[key] = DecodeParamValue(value);
    }
  }
  return true;
}

bool DecodeJsonObjectParams(std::string_view body, Json::Value* params, ParamSlot* slots,
                            size_t slot_count) {
  if (!IsCleanUtf8(body)) return false;
  Json::Value object;
  if (!ParseStrictJson(body, &object) || !object.isObject()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view key(begin, end - begin);
    ParamSlot* slot = SlotFor(key, slots, slot_count);
    if (Given(key, slot, *params)) return false;
    if (slot != nullptr) {
      slot->value = std::move(*it);
      slot->given = true;
    } else {
      (*params)[std::string(key)] = std::move(*it);
    }
  }
  return true;
}

}  // namespace orva_host
