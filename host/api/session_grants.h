// Whether a session's system account still grants it: the account exists,
// its password is not locked and is the one the session was made with, its
// account modules (pam_acct_mgmt) accept it, and its groups still give it a
// role. Asked of a session at most every SessionStore::kRecheckEvery and
// before every call that changes state. An account that lost its grant
// loses every session at once (recorded as a "logout" row saying why); a
// changed role applies from the check on.
//
// Thread-safe; blocks (PAM, the user database): for the worker pool only.
// Every pointer must outlive it.
#ifndef ORVA_HOST_SESSION_GRANTS_H_
#define ORVA_HOST_SESSION_GRANTS_H_

#include <functional>
#include <string>

#include "host/auth/account_roles.h"
#include "host/auth/password_check.h"
#include "host/auth/session_store.h"
#include "host/changes/audit_trail.h"
#include "host/wire/http_answers.h"

namespace orva_host {

class SessionGrants {
 public:
  // A null `audit` records nothing.
  SessionGrants(SessionStore* sessions, PasswordChecker* passwords, RoleGroups groups,
                AuditTrail* audit);

  // True, with the role the account has now in `*role`, while session `id`
  // of `owner` is still granted. A session of the admin token is granted
  // here (its token is checked by the Authenticator).
  bool StillGranted(const std::string& id, const SessionOwner& owner, const std::string& address,
                    Role* role) const;

  // The check before a call from session `id`: false with the answer in
  // `*res` (401 once the grant ended, 403 for a change by an account that is
  // no administrator any more) when the call must not run.
  std::function<bool(HttpResponse*)> CheckBeforeCall(std::string id, SessionOwner owner,
                                                     std::string address, bool changes_state) const;

 private:
  SessionStore* const sessions_;
  PasswordChecker* const passwords_;
  const RoleGroups groups_;
  AuditTrail* const audit_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SESSION_GRANTS_H_
