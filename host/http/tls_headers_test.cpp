/*
 * Checks the TLS-only changes to responses, without a socket. The tests build a response, pass it
 * through SecureOverTls() and compare the Set-Cookie values in order, or look at the fixed answer
 * to plain HTTP.
 */
#include "host/http/tls_headers.h"

#include <gtest/gtest.h>

#include <vector>

namespace orva_host {
namespace {

namespace http = boost::beast::http;

// Gives the cookies in the order they stand in the response, so the comparisons also catch a
// reordering by the erase and insert in SecureOverTls().
std::vector<std::string> Cookies(const HttpResponse& response) {
  std::vector<std::string> cookies;
  for (auto range = response.equal_range(http::field::set_cookie); range.first != range.second;
       ++range.first) {
    cookies.emplace_back(range.first->value());
  }
  return cookies;
}

TEST(TlsHeadersTest, EveryCookieBecomesSecureOnce) {
  HttpResponse response(http::status::ok, 11);
  response.insert(http::field::set_cookie, "sid=a; Path=/; HttpOnly; SameSite=Strict");
  // The lower-case attribute must count as Secure, so nothing is appended here.
  response.insert(http::field::set_cookie, "old=; Path=/; Max-Age=0; secure");
  // Here Secure is the cookie's value and not an attribute, so the attribute must still be added.
  response.insert(http::field::set_cookie, "x=Secure; Path=/");
  SecureOverTls(&response);
  EXPECT_EQ(Cookies(response), (std::vector<std::string>{
                                   "sid=a; Path=/; HttpOnly; SameSite=Strict; Secure",
                                   "old=; Path=/; Max-Age=0; secure",
                                   "x=Secure; Path=/; Secure",
                               }));
  EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000");
}

TEST(TlsHeadersTest, NoCookieNoneAdded) {
  HttpResponse response(http::status::ok, 11);
  SecureOverTls(&response);
  EXPECT_TRUE(Cookies(response).empty());
  // The HSTS header must be set even though SecureOverTls() returns early when there are no
  // cookies.
  EXPECT_EQ(response[http::field::strict_transport_security], "max-age=31536000");
}

TEST(TlsHeadersTest, PlainHttpAnswerSaysHttpsAndCloses) {
  const HttpResponse response = PlainHttpOnTlsPortAnswer();
  EXPECT_EQ(response.result(), http::status::bad_request);
  EXPECT_FALSE(response.keep_alive());
  EXPECT_NE(response.body().find("https://"), std::string::npos);
}

}  // namespace
}  // namespace orva_host
