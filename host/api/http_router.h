// What the host answers to one HTTP request: the routes, authentication and
// the dispatch of /api calls to the modules.
//
// Routes: GET/HEAD of the page's static files, POST /login, GET /healthz
// need no credentials; POST /logout, GET /session and GET|POST /api do.
// /api accepts "Authorization: Bearer <admin token>" or the session cookie
// with the header "X-CSRF-Token: <the session's CSRF token>".
//
// POST /login takes {"token": admin token} or {"user": ..., "password": ...}
// of a system account, checked through PAM; the account's groups give its
// role, and an account without one is refused. The admin token is an
// administrator. A viewer's call of a method that changes state is refused
// (403, kNotPermitted) before any module sees it. Every login, logout and
// state-changing call goes to the audit trail, with the settings read by
// the API's "get" before and after a change.
//
// Thread-safe: one Router serves every connection of every thread.
#ifndef ORVA_HOST_HTTP_ROUTER_H_
#define ORVA_HOST_HTTP_ROUTER_H_

#include <boost/asio/ip/address.hpp>
#include <string>

#include "host/auth/account_roles.h"
#include "host/auth/admin_token.h"
#include "host/changes/audit_trail.h"
#include "host/changes/change_audit_recorder.h"
#include "host/changes/change_transactions.h"
#include "host/config/host_errors.h"
#include "host/wire/http_answers.h"
#include "host/auth/login_throttle.h"
#include "host/api/module_caller.h"
#include "host/api/module_registry.h"
#include "host/auth/password_check.h"
#include "host/auth/session_store.h"
#include "host/http/static_files.h"

namespace orva_host {

// The credentials a request carries, found from its header alone.
struct Credentials {
  enum Kind {
    kNone,            // none offered
    kBearer,          // the admin token
    kSession,         // a live session (and, for /api and /logout, its CSRF token)
    kWrongBearer,     // a bearer token that is not the admin token
    kUnknownSession,  // a session cookie of no live session
    kSessionBadCsrf,  // a live session, without its CSRF token
    kThrottled,       // a wrong secret, while wrong attempts from this address are refused
  };
  Kind kind = kNone;
  std::string session_id;  // for kSession and kSessionBadCsrf
  std::string csrf;        // for kSession on GET /session
  SessionOwner owner;      // for kBearer and kSession

  bool Authenticated() const { return kind == kBearer || kind == kSession; }
};

// System accounts and the audit trail; the pointers must outlive the router.
struct AccountServices {
  PasswordChecker* passwords = nullptr;  // null: only the admin token logs in
  RoleGroups groups;
  AuditTrail* audit = nullptr;  // null: nothing is recorded
};

class Router {
 public:
  // All pointers must outlive the router. Without `changes`, state-changing
  // calls run bare (no snapshot, no confirmation window).
  Router(AdminTokenSource* admin_token, const ModuleRegistry* registry, SessionStore* sessions,
         LoginThrottle* throttle, const StaticFiles* files,
         AccountServices accounts = AccountServices(), ChangeTransactions* changes = nullptr);

  // Checks the credentials of a request from `client` once its header is in
  // (the server lets authenticated requests send larger bodies). A wrong
  // bearer token counts as a failed attempt; the right one always passes.
  Credentials Authenticate(const HttpRequestHeader& header, const boost::asio::ip::address& client);

  enum class Handled {
    kAnswered,    // `*res` holds the answer
    kCallModule,  // `*call` holds a checked module call or a host task; its answer is
                  // the answer
  };
  // Answers `req` in `*res` (status, headers, body; not keep-alive), or,
  // for an /api call that reaches a module, fills `*call` instead: the call
  // itself is made by a ModuleCaller, off the I/O thread. Never calls a
  // module.
  Handled Handle(const HttpRequest& req, const Credentials& credentials,
                 const boost::asio::ip::address& client, HttpResponse* res, ModuleCall* call);

  // A JSON error answer with the code's HTTP status.
  static void SetError(HostError error, HttpResponse* res);

 private:
  Handled HandleApi(const HttpRequest& req, const Credentials& credentials,
                    const boost::asio::ip::address& client, HttpResponse* res, ModuleCall* call);
  // Logins, logouts and refusals that write the audit trail, and password
  // checks, run on the pool: they are host tasks in `*call`.
  Handled HandleLogin(const HttpRequest& req, const boost::asio::ip::address& client,
                      HttpResponse* res, ModuleCall* call);
  void TokenLogin(std::string_view token, const boost::asio::ip::address& client,
                  HttpResponse* res);
  void PasswordLogin(const std::string& user, const Secret& password,
                     const boost::asio::ip::address& client, HttpResponse* res);
  void StartSession(const SessionOwner& owner, HttpResponse* res);
  Handled HandleLogout(const HttpRequest& req, const Credentials& credentials,
                       const boost::asio::ip::address& client, HttpResponse* res, ModuleCall* call);
  void HandleSession(const HttpRequest& req, const Credentials& credentials, HttpResponse* res);
  void HandleStatic(const HttpRequest& req, std::string_view path, HttpResponse* res);
  // Answers a method of the host's own API; the answer's code, 0 on success.
  int32_t CallHost(const AuditedCall& names, const Json::Value& params, HttpResponse* res);
  void RecordLogin(const std::string& user, const std::string& address, int32_t code,
                   const char* detail) const;

  // The right token; on a mismatch the token file is read again first, so
  // that a token just written there works at once.
  bool IsAdminToken(std::string_view candidate) const;

  AdminTokenSource* const admin_token_;
  const ModuleRegistry* const registry_;
  SessionStore* const sessions_;
  LoginThrottle* const throttle_;
  const StaticFiles* const files_;
  const AccountServices accounts_;
  const ChangeAuditRecorder change_audit_;
  ChangeTransactions* const changes_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_HTTP_ROUTER_H_
