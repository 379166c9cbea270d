/*
 * Small parsers for HTTP header values. They return views into the caller's text, or a plain yes
 * or no, and allocate nothing themselves.
 */
#include "host/wire/header_text.h"

#include <boost/beast/http/field.hpp>

namespace orva_host {

namespace http = boost::beast::http;

// Only text is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The '=' must follow the name directly, so looking for "sid" does not match "sid2=x".
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      std::string_view value = pair.substr(name.size() + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // The first match wins. An empty value looks the same to the caller as a missing cookie.
      return value;
    }
  }
  return std::string_view();
}

bool IsMediaType(const HttpRequest& req, std::string_view wanted) {
  const std::string_view content_type = ToView(req[http::field::content_type]);
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // Equal length turns the prefix test into a full match: "application/jsonp" is not
  // "application/json".
  return type.size() == wanted.size() && StartsWithNoCase(type, wanted);
}

}  // namespace orva_host
