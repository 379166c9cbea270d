// Turning the parameters of an /api call into one JSON object.
//
// Query strings and application/x-www-form-urlencoded bodies: every value
// that is valid JSON becomes that JSON value ("true" a boolean, "2222" an
// integer, "null" null, "{\"a\":1}" an object); any other value stays a
// string ("abc"). Numbers keep what JSON makes of them: 2^40 is a 64-bit
// integer, so a module asking isInt() refuses it. A JSON body must be one
// object. The decoders refuse (return false) malformed percent-encoding, a
// key given twice, an empty key with a value, text that is not UTF-8 or
// holds a NUL character, and JSON nested deeper than kMaxJsonDepth.
//
// Thread-safe: the JSON readers are per thread.
#ifndef ORVA_HOST_REQUEST_PARAMS_H_
#define ORVA_HOST_REQUEST_PARAMS_H_

#include <json/value.h>

#include <string>
#include <string_view>

namespace orva_host {

constexpr int kMaxJsonDepth = 32;

// A parameter its caller takes apart from the others by name: the decoders
// below put the value of the key `key` here (`given` set) instead of into
// the object, which spares making a member only to remove it again. A key
// given twice is refused alike, in a slot or in the object.
struct ParamSlot {
  explicit ParamSlot(std::string_view name) : key(name) {}
  const std::string_view key;
  bool given = false;
  Json::Value value;
};

// Adds the parameters of `encoded` ("a=1&b=x", '+' for space) to the object
// `params`, those named by one of the `slot_count` slots at `slots` to the
// slot instead. False when `encoded` is malformed or repeats a key already in
// `params` or a slot; `params` and the slots may then hold some of the
// parameters.
bool DecodeFormParams(std::string_view encoded, Json::Value* params, ParamSlot* slots = nullptr,
                      size_t slot_count = 0);

// Adds the members of the JSON object `body` to `params`, or to the slot
// named as the member. False when `body` is not one strict JSON object, or
// repeats a key already in `params` or a slot.
bool DecodeJsonObjectParams(std::string_view body, Json::Value* params, ParamSlot* slots = nullptr,
                            size_t slot_count = 0);

// `text` as JSON when it is a strict JSON text, else as a string. `text`
// must already be valid UTF-8.
Json::Value DecodeParamValue(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF) without NUL characters.
bool IsCleanUtf8(std::string_view text);

// The member `key` of a JSON object, or null; no std::string is built.
inline const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
  return object.find(key.data(), key.data() + key.size());
}

// The text of a string value.
inline std::string StringOf(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  return std::string(begin, end);
}

}  // namespace orva_host

#endif  // ORVA_HOST_REQUEST_PARAMS_H_
