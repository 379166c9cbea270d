// Compact JSON text of jsoncpp values and the host's answer envelopes:
// {"success":true,"data":...} and {"success":false,"error":{"code":N}}.
// Not jsoncpp's StreamWriterBuilder: about six times the CPU per answer
// (bench/json_writer_bench.cpp, figures in bench/README.md).
#ifndef ORVA_HOST_JSON_TEXT_H_
#define ORVA_HOST_JSON_TEXT_H_

#include <json/value.h>

#include <cstdint>
#include <string>

namespace orva_host {

// Appends the compact JSON text of `value` to `out`. Non-finite numbers
// become null; strings are written as they are, with quotes, backslashes and
// control characters escaped.
void AppendJson(const Json::Value& value, std::string* out);

// {"success":true,"data":<data>}, followed by the members of the object
// `members` (when it is one) in its order.
std::string SuccessBody(const Json::Value& data, const Json::Value& members = Json::Value());
// {"success":false,"error":{"code":<code>}}, with "data" inside "error"
// when `data` is not null, followed by the members of the object `members`
// (when it is one) in its order.
std::string ErrorBody(int32_t code, const Json::Value& data = Json::Value(),
                      const Json::Value& members = Json::Value());

// `body` (the text of a JSON object) with the members of the object
// `members` appended after its own.
std::string WithMembers(std::string body, const Json::Value& members);

}  // namespace orva_host

#endif  // ORVA_HOST_JSON_TEXT_H_
