/*
 * Sends requests through a RouteTable with a working Authenticator and checks the status plus
 * either the route that answered or the error code. The fixture sets up three routes with
 * different credential checks and a fallback, then creates one session that the cookie cases
 * share. Answer() calls Authenticate() and then Handle(), and flattens the response into one
 * string for comparison with the case table.
 */
#include "host/http/route_table.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

namespace orva_host {
namespace {

namespace http = boost::beast::http;

constexpr char kToken[] = "route-table-token";

// Each route's handler answers 200 with the route's name as its body.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest()
      : token_("", kToken),
        sessions_(std::chrono::seconds(900)),
        authenticator_(&token_, &sessions_, &throttle_),
        table_(&authenticator_,
               {{"/open", kPost, CredentialCheck::kNone, Named("open")},
                {"/caller", kGet | kPost, CredentialCheck::kCaller, Named("caller")},
                {"/cookie", kGet, CredentialCheck::kSessionCookie, Named("cookie")}},
               {"", kGet | kHead, CredentialCheck::kNone, Named("fallback")}) {
    // Done in the body because session_ and csrf_ are declared after table_ and are not yet
    // constructed while the initializers above run.
    sessions_.Create({"alice", Role::kViewer}, &session_, &csrf_);
  }

  static Route::Handler Named(const char* name) {
    // Captures just the pointer, so the name must outlive the table; the constructor passes string
    // literals.
    return [name](const RouteRequest&, HttpResponse* res, BlockingWork*) {
      res->result(200);
      res->body() = name;
      return Handled::kAnswered;
    };
  }

  // "status body" of the answer to `req`.
  std::string Answer(HttpRequest req) {
    const auto client = boost::asio::ip::make_address("127.0.0.1");
    const Credentials credentials = table_.Authenticate(req, client);
    HttpResponse res;
    BlockingWork work;
    // Refusals return kAnswered too, so this holds for the error cases as well; no handler here
    // fills the BlockingWork.
    EXPECT_EQ(table_.Handle(req, credentials, client, &res, &work), Handled::kAnswered);
    return std::to_string(res.result_int()) + " " + res.body();
  }

  // Declaration order matters: the authenticator takes pointers to the three members before it,
  // and the table a pointer to the authenticator, so each is constructed before its user and
  // destroyed after it.
  AdminTokenSource token_;
  SessionStore sessions_;
  LoginThrottle throttle_;
  Authenticator authenticator_;
  RouteTable table_;
  std::string session_;
  std::string csrf_;
};

TEST_F(RouteTableTest, ChecksMethodsThenCredentialsThenCallsTheRoutesHandler) {
  const std::string cookie = "orva_session=" + session_;
  const std::string bearer = std::string("Bearer ") + kToken;
  // The cookie alone opens GET /cookie, but GET /caller also wants the CSRF token and answers 403
  // without it. A valid bearer token opens /caller, yet not /cookie.
  const struct {
    http::verb verb;
    const char* target;
    const char* authorization;
    bool with_cookie;
    bool with_csrf;
    const char* origin;
    const char* answer;  // status, and the route's name or the error's code
  } kCases[] = {
      {http::verb::post, "/open", nullptr, false, false, nullptr, "200 open"},
      {http::verb::get, "/open", nullptr, false, false, nullptr, "405 code 1006"},
      {http::verb::get, "/caller?x=1", nullptr, false, false, nullptr, "401 code 1004"},
      {http::verb::get, "/caller", bearer.c_str(), false, false, nullptr, "200 caller"},
      {http::verb::get, "/caller", "Bearer wrong", false, false, nullptr, "401 code 1004"},
      {http::verb::put, "/caller", bearer.c_str(), false, false, nullptr, "405 code 1006"},
      {http::verb::get, "/caller", nullptr, true, false, nullptr, "403 code 1005"},
      {http::verb::get, "/caller", nullptr, true, true, nullptr, "200 caller"},
      {http::verb::post, "/caller", nullptr, true, true, "http://elsewhere", "403 code 1019"},
      {http::verb::post, "/caller", nullptr, true, true, "http://localhost", "200 caller"},
      {http::verb::get, "/cookie", nullptr, true, false, nullptr, "200 cookie"},
      {http::verb::get, "/cookie", bearer.c_str(), false, false, nullptr, "401 code 1004"},
      {http::verb::get, "/page.css", bearer.c_str(), false, false, nullptr, "200 fallback"},
      {http::verb::head, "/", nullptr, false, false, nullptr, "200 fallback"},
      {http::verb::post, "/", nullptr, false, false, nullptr, "405 code 1006"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(http::to_string(c.verb)) + " " + c.target);
    HttpRequest req(c.verb, c.target, 11);
    req.set(http::field::host, "localhost");
    if (c.authorization != nullptr) req.set(http::field::authorization, c.authorization);
    if (c.with_cookie) req.set(http::field::cookie, cookie);
    if (c.with_csrf) req.set("X-CSRF-Token", csrf_);
    if (c.origin != nullptr) req.set(http::field::origin, c.origin);
    std::string answer = Answer(req);
    // An error's body is JSON: keep its code only.
    const size_t code = answer.find("\"code\":");
    if (code != std::string::npos) {
      // The first 4 characters are the status and a space, and the key searched for is 7
      // characters long, so a 403 body with code 1005 becomes "403 code 1005". This relies on
      // four-digit codes with no space after the colon.
      answer = answer.substr(0, 4) + "code " + answer.substr(code + 7, 4);
    }
    EXPECT_EQ(answer, c.answer);
  }
}

}  // namespace
}  // namespace orva_host
