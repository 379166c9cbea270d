/*
 * Compares the host's hand-built response bytes with those of Beast's own serializer. HostBytes
 * and BeastBytes each write the same message, and the two strings must be equal for each case in a
 * list of success, error, file and odd-status answers. A second test spells out one whole answer
 * as text, so that its expected bytes do not depend on Beast.
 */
#include "host/wire/response_bytes.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <sstream>

#include "host/http/tls_headers.h"

namespace orva_host {
namespace {

namespace http = boost::beast::http;

// What Beast's own serializer writes for `response`.
std::string BeastBytes(const HttpResponse& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

std::string HostBytes(const HttpResponse& response) {
  std::string out = "kept";  // appended to, never replaced
  AppendResponseHead(response, &out);
  // AppendResponseHead stops after the empty line, so the body is joined on here, as a caller
  // would do.
  out += response.body();
  // Skips the four letters of "kept". Had the string been replaced instead, the cut would take the
  // first four bytes of the status line and the comparison would fail.
  return out.substr(4);
}

HttpResponse ErrorAnswer(HostError error, unsigned version, bool keep_alive) {
  HttpResponse response;
  SetErrorAnswer(error, &response);
  // The version goes first because Beast's keep_alive() chooses the Connection value by the
  // version already set: 1.1 with false gives "close", 1.0 with true gives "keep-alive".
  response.version(version);
  response.keep_alive(keep_alive);
  return response;
}

TEST(ResponseBytes, AreTheBytesBeastWrites) {
  std::vector<HttpResponse> cases;
  HttpResponse success;
  SetSuccessAnswer(Json::Value("ok"), &success);
  cases.push_back(success);
  success.keep_alive(false);
  cases.push_back(success);
  for (HostError error :
       {kNoSuchApi, kNotAuthenticated, kForbidden, kMethodNotAllowed, kBadRequest, kTooLarge,
        kTooManyRequests, kRequestTimeout, kTooManyConnections, kInternalError, kChangePending,
        kCannotSaveState, kNotEffective, kBusy, kMisdirected}) {
    cases.push_back(ErrorAnswer(error, 11, true));
    cases.push_back(ErrorAnswer(error, 10, false));
  }
  cases.push_back(ErrorAnswer(kNoSuchMethod, 10, true));  // "Connection: keep-alive"
  HttpResponse header_too_large = ErrorAnswer(kTooLarge, 11, false);
  header_too_large.result(431);
  cases.push_back(header_too_large);
  cases.push_back(PlainHttpOnTlsPortAnswer());
  // A page's file over TLS, and a HEAD answer: a length, no body.
  HttpResponse page(http::status::ok, 11);
  page.set(http::field::content_type, "text/html; charset=utf-8");
  page.set("Content-Security-Policy", "default-src 'self'");
  page.insert(http::field::set_cookie, "a=1; HttpOnly");
  // insert() adds a second Set-Cookie field where set() would replace the first, so repeated
  // fields and their order are compared too.
  page.insert(http::field::set_cookie, "b=2; Secure");
  page.set("X-Empty", "");
  page.body() = std::string(70000, 'x');
  page.prepare_payload();
  SecureOverTls(&page);
  cases.push_back(page);
  // The head now announces 70000 bytes while the body is empty, so the length has to come from the
  // field and not from the body's size.
  page.body().clear();
  page.content_length(70000);
  cases.push_back(page);
  HttpResponse reason(http::status::ok, 11);
  reason.reason("Fine");
  cases.push_back(reason);
  HttpResponse unknown;
  // 299 has no entry in Beast's status enumeration, so the number survives only in the integer
  // form of the status.
  unknown.result(299);
  cases.push_back(unknown);

  for (const HttpResponse& response : cases) {
    EXPECT_EQ(HostBytes(response), BeastBytes(response)) << BeastBytes(response).substr(0, 200);
  }
}

TEST(ResponseBytes, AnswerAsWritten) {
  HttpResponse response;
  SetErrorAnswer(kMisdirected, &response);
  response.keep_alive(false);
  // The body's 39 characters are what Content-Length states: 17 up to the first comma, 8 for the
  // "error" key with its colon, 14 for the rest.
  EXPECT_EQ(HostBytes(response),
            "HTTP/1.1 421 Misdirected Request\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 39\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"success\":false,\"error\":{\"code\":1018}}");
}

}  // namespace
}  // namespace orva_host
