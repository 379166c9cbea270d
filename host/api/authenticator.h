// Who sent a request, found from its header alone: the admin token as a
// bearer token, or a live session's cookie (with the session's CSRF token
// where the route asks for it); for the metrics page also the metrics token.
//
// Thread-safe: one Authenticator serves every connection of every thread.
#ifndef ORVA_HOST_AUTHENTICATOR_H_
#define ORVA_HOST_AUTHENTICATOR_H_

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "host/auth/admin_token.h"
#include "host/auth/login_throttle.h"
#include "host/auth/session_store.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// The name of the session cookie.
constexpr std::string_view kSessionCookie = "orva_session";

// The credentials a request carries.
struct Credentials {
  enum Kind {
    kNone,            // none offered, or none looked at
    kBearer,          // the admin token
    kSession,         // a live session (and, where asked for, its CSRF token)
    kWrongBearer,     // a bearer token that is not the admin token
    kUnknownSession,  // a session cookie of no live session
    kSessionBadCsrf,  // a live session, without its CSRF token
    kThrottled,       // a wrong secret, while wrong attempts from this address are refused
    kMetricsBearer,   // the metrics token (CredentialCheck::kMetricsReader only)
  };
  Kind kind = kNone;
  std::string session_id;    // for kSession and kSessionBadCsrf
  std::string csrf;          // for kSession under CredentialCheck::kSessionCookie
  SessionOwner owner;        // for kBearer and kSession
  bool recheck_due = false;  // for kSession: its account is to be checked again

  bool Authenticated() const { return kind == kBearer || kind == kSession; }
};

// What a route asks of a request's credentials.
enum class CredentialCheck {
  kNone,           // nothing: the request's credentials are not looked at
  kCaller,         // "Authorization: Bearer <admin token>", or the session
                   // cookie with "X-CSRF-Token: <the session's CSRF token>"
  kSessionCookie,  // the session cookie alone; the session's CSRF token is returned
  kMetricsReader,  // "Authorization: Bearer <admin token or metrics token>"; a session
                   // cookie is not looked at (a page's script must not read metrics)
};

class Authenticator {
 public:
  // All pointers must outlive the authenticator. Without `metrics_token`
  // only the admin token reads the metrics.
  Authenticator(AdminTokenSource* admin_token, SessionStore* sessions, LoginThrottle* throttle,
                AdminTokenSource* metrics_token = nullptr);

  // Checks the credentials of a request from `client` as `check` asks. A
  // wrong bearer token counts as a failed attempt of the address; the right
  // one always passes.
  Credentials Check(const HttpRequestHeader& header, const boost::asio::ip::address& client,
                    CredentialCheck check) const;

  // True for the admin token in force; on a mismatch the token file is read
  // again first, so that a token just written there works at once.
  bool IsAdminToken(std::string_view candidate) const;
  // The generation of the token in force (AdminTokenSource::Generation()):
  // a session made with an earlier one is ended when it is next used.
  uint64_t TokenGeneration() const { return admin_token_->Generation(); }

 private:
  bool IsMetricsToken(std::string_view candidate) const;

  AdminTokenSource* const admin_token_;
  AdminTokenSource* const metrics_token_;
  SessionStore* const sessions_;
  LoginThrottle* const throttle_;
};

// Refuses (the error answer in `*res`) a request whose credentials do not
// admit it to a route that asked for `check`; true when it may go on.
bool Admit(CredentialCheck check, const Credentials& credentials, HttpResponse* res);

}  // namespace orva_host

#endif  // ORVA_HOST_AUTHENTICATOR_H_
