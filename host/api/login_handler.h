// POST /login, POST /logout and GET /session: sessions for the page.
//
// POST /login takes {"token": admin token} or {"user": ..., "password": ...}
// of a system account, checked through PAM; the account's groups give its
// role, and an account without one is refused. The admin token is an
// administrator and always logs in; wrong tokens are slowed per address.
// A password attempt asks the LoginThrottle first, on the I/O thread: while
// it is refused no password is checked, nothing is queued, and the answer
// is 429 at once with the seconds to wait (Retry-After, "retry_after"), the
// same for a right password and a wrong one. Every refused password answer (401) leaves no earlier than the
// slowest recent check of an existing user's wrong password took, plus the
// failure delay the PAM modules ask for, so that neither an unknown user
// nor a right password of an expired account or one without a role
// answers sooner. A successful password login sets the device cookie
// (DeviceCookies). Successful logins and logouts go to the audit trail;
// refused ones are counted per address and minute (RefusalTally), with
// "(unknown user)" for a name that is no system user.
//
// Thread-safe. The handlers run on an I/O thread and never block there: a
// token login and a logout are returned as a HostTask for the pool, a
// password login as a PasswordTask for the password checks' own pool
// (marked known when it comes from a known browser or address of the user).
#ifndef ORVA_HOST_LOGIN_HANDLER_H_
#define ORVA_HOST_LOGIN_HANDLER_H_

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "host/api/authenticator.h"
#include "host/api/module_caller.h"
#include "host/auth/account_roles.h"
#include "host/auth/device_cookies.h"
#include "host/auth/login_throttle.h"
#include "host/auth/password_check.h"
#include "host/auth/session_store.h"
#include "host/changes/audit_trail.h"
#include "host/changes/refusal_tally.h"
#include "host/metrics/host_counters.h"
#include "host/wire/http_answers.h"

namespace orva_host {

// System accounts and the audit trail; the pointers must outlive the handler.
struct AccountServices {
  PasswordChecker* passwords = nullptr;  // null: only the admin token logs in
  RoleGroups groups;
  AuditTrail* audit = nullptr;             // null: nothing is recorded
  RefusalTally* refusals = nullptr;        // null: refused logins are not recorded
  const DeviceCookies* devices = nullptr;  // null: no device cookies
  HostCounters* counters = nullptr;        // null: logins are not counted
  std::string token_file;                  // the admin token's file, for the login page
};

class LoginHandler {
 public:
  // All pointers must outlive the handler.
  LoginHandler(const Authenticator* authenticator, SessionStore* sessions, LoginThrottle* throttle,
               AccountServices accounts = AccountServices());

  // POST /login. Refusals of malformed requests are answered in `*res`;
  // the check itself is left in `*work` (kDeferred).
  Handled Login(const HttpRequest& req, const boost::asio::ip::address& client, HttpResponse* res,
                BlockingWork* work) const;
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
  void PasswordLogin(const LoginThrottle::PasswordAttempt& attempt, const Secret& password,
                     const boost::asio::ip::address& client, HttpResponse* res,
                     std::chrono::steady_clock::time_point* answer_at) const;
  // False (503 answered) when the session store has no room.
  // `device_cookie`, when not empty, is set before the session's cookie.
  bool StartSession(const SessionOwner& owner, HttpResponse* res,
                    const std::string& device_cookie = std::string()) const;
  // Into the audit trail (a refusal: the RefusalTally) and the login counters.
  void RecordLogin(LoginMethod method, const std::string& user, const std::string& address) const;
  void RecordRefusal(LoginMethod method, const std::string& user, const std::string& address,
                     int32_t code, const char* why) const;

  // How long refused password answers take at least, from what the checks
  // of existing users' wrong passwords took.
  class FailureTiming {
   public:
    void Observe(std::chrono::steady_clock::duration check, std::chrono::microseconds fail_delay);
    std::chrono::steady_clock::duration Floor() const;
    std::chrono::microseconds FailDelay() const;

   private:
    static constexpr size_t kKept = 32;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::duration recent_[kKept] = {};
    size_t next_ = 0;
    size_t count_ = 0;
    std::chrono::microseconds fail_delay_{0};
  };

  const Authenticator* const authenticator_;
  SessionStore* const sessions_;
  LoginThrottle* const throttle_;
  const AccountServices accounts_;
  mutable FailureTiming timing_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOGIN_HANDLER_H_
