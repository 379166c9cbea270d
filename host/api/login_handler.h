// POST /login, POST /logout and GET /session: sessions for the page.
//
// POST /login takes {"token": admin token} or {"user": ..., "password": ...}
// of a system account, checked through PAM; the account's groups give its
// role, and an account without one is refused. The admin token is an
// administrator. Wrong secrets are slowed per address (and per user) by the
// LoginThrottle; the right secret always logs in. Every login and logout
// goes to the audit trail.
//
// Thread-safe. The handlers run on an I/O thread and never block there: what
// may block (PAM, the audit trail) is returned as a HostTask for the pool.
#ifndef ORVA_HOST_LOGIN_HANDLER_H_
#define ORVA_HOST_LOGIN_HANDLER_H_

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "host/api/authenticator.h"
#include "host/auth/account_roles.h"
#include "host/auth/login_throttle.h"
#include "host/auth/password_check.h"
#include "host/auth/session_store.h"
#include "host/changes/audit_trail.h"
#include "host/metrics/host_counters.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// System accounts and the audit trail; the pointers must outlive the handler.
struct AccountServices {
  PasswordChecker* passwords = nullptr;  // null: only the admin token logs in
  RoleGroups groups;
  AuditTrail* audit = nullptr;  // null: nothing is recorded
  HostCounters* counters = nullptr;  // null: logins are not counted
  std::string token_file;            // the admin token's file, for the login page
};

class LoginHandler {
 public:
  // All pointers must outlive the handler.
  LoginHandler(const Authenticator* authenticator, SessionStore* sessions, LoginThrottle* throttle,
               AccountServices accounts = AccountServices());

  // POST /login. Refusals of malformed requests are answered in `*res`
  // (empty task); the check itself is the task returned.
  HostTask Login(const HttpRequest& req, const boost::asio::ip::address& client,
                 HttpResponse* res) const;
  // POST /logout of an admitted caller: ends the session at once; the task
  // records it and answers. A bearer token has no session (answered in `*res`).
  HostTask Logout(const Credentials& credentials, const boost::asio::ip::address& client,
                  HttpResponse* res) const;
  // GET /login: what the page tells someone about to log in, {"token_file":
  // the admin token's file as this host uses it} ("" when not told).
  void Hint(HttpResponse* res) const;
  // GET /session of a live session: who it is and its CSRF token.
  void Session(const Credentials& credentials, HttpResponse* res) const;

 private:
  void TokenLogin(std::string_view token, const boost::asio::ip::address& client,
                  HttpResponse* res) const;
  void PasswordLogin(const std::string& user, const Secret& password,
                     const boost::asio::ip::address& client, HttpResponse* res) const;
  void StartSession(const SessionOwner& owner, HttpResponse* res) const;
  // Into the audit trail and the login counters.
  void RecordLogin(LoginMethod method, const std::string& user, const std::string& address,
                   int32_t code, const char* detail) const;

  const Authenticator* const authenticator_;
  SessionStore* const sessions_;
  LoginThrottle* const throttle_;
  const AccountServices accounts_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOGIN_HANDLER_H_
