/*
 * Builds the refusal for plain HTTP on a TLS port and adapts finished responses for TLS. Neither
 * function keeps state. SecureOverTls() sees just the cookies already in the response, so it has
 * to run after the last one is set.
 */
#include "host/http/tls_headers.h"

#include <boost/beast/core/string.hpp>

namespace orva_host {
namespace http = boost::beast::http;

namespace {

// 365 days in seconds: 365 * 86400 = 31536000.
constexpr char kHsts[] = "max-age=31536000";

// Skips the text before the first ';', which is the cookie's name and value: "x=Secure; Path=/" is
// searched as "Path=/" alone and gives false.
bool HasSecureAttribute(boost::beast::string_view cookie) {
  size_t start = cookie.find(';');
  while (start != boost::beast::string_view::npos) {
    size_t end = cookie.find(';', start + 1);
    boost::beast::string_view attribute =
        cookie.substr(start + 1, end == boost::beast::string_view::npos ? end : end - start - 1);
    while (!attribute.empty() && attribute.front() == ' ') attribute.remove_prefix(1);
    while (!attribute.empty() && attribute.back() == ' ') attribute.remove_suffix(1);
    if (boost::beast::iequals(attribute, "Secure")) return true;
    start = end;
  }
  return false;
}

}  // namespace

HttpResponse PlainHttpOnTlsPortAnswer() {
  HttpResponse response(http::status::bad_request, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "This port speaks HTTPS: use an https:// address.\n";
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

void SecureOverTls(HttpResponse* response) {
  response->set(http::field::strict_transport_security, kHsts);
  std::vector<std::string> cookies;
  // Beast keeps fields of one name next to each other, so the run from find() covers all cookies.
  for (auto it = response->find(http::field::set_cookie);
       it != response->end() && it->name() == http::field::set_cookie; ++it) {
    std::string cookie(it->value());
    if (!HasSecureAttribute(cookie)) cookie += "; Secure";
    cookies.push_back(std::move(cookie));
  }
  if (cookies.empty()) return;
  // Erased and then inserted one by one, because set() would leave a single cookie.
  response->erase(http::field::set_cookie);
  for (const std::string& cookie : cookies) response->insert(http::field::set_cookie, cookie);
}

}  // namespace orva_host
