// Reading the values of a request's header: case-insensitive prefixes,
// cookies and media types, without copying.
#ifndef ORVA_HOST_HEADER_TEXT_H_
#define ORVA_HOST_HEADER_TEXT_H_

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "host/wire/http_answers.h"

namespace orva_host {

inline std::string_view ToView(boost::beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

// The path of a request target, without its query.
inline std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// True when `text` starts with `prefix` (lower case) in any case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string_view CookieValue(std::string_view header, std::string_view name);

// True when the request's Content-Type, without parameters, is `wanted`
// (lower case) in any case.
bool IsMediaType(const HttpRequest& req, std::string_view wanted);

}  // namespace orva_host

#endif  // ORVA_HOST_HEADER_TEXT_H_
