/*
 * Decides whether a session may go on by asking about its account afresh, not by trusting what was
 * true at login. StillGranted() does the check and, on a refusal, removes the user's sessions;
 * CheckBeforeCall() wraps it in a function that a caller runs just before the call and that turns
 * a refusal into an HTTP answer.
 */
#include "host/api/session_grants.h"

#include <syslog.h>

namespace orva_host {

SessionGrants::SessionGrants(SessionStore* sessions, PasswordChecker* passwords, RoleGroups groups,
                             AuditTrail* audit)
    : sessions_(sessions), passwords_(passwords), groups_(std::move(groups)), audit_(audit) {}

bool SessionGrants::StillGranted(const std::string& id, const SessionOwner& owner,
                                 const std::string& address, Role* role) const {
  // No account stands behind a token session, so its stored role is returned and neither the
  // password checker nor the session store is asked.
  if (owner.by_token) {
    *role = owner.role;
    return true;
  }
  std::string why;
  *role = Role::kNone;
  if (passwords_ == nullptr) {
    why = "no account checks";
  } else {
    const AccountStanding standing = passwords_->Standing(owner.user);
    if (!standing.usable) {
      why = standing.why;
    } else if (standing.password_stamp != owner.password_stamp) {
      why = "password changed";
    } else {
      *role = RoleOfUser(owner.user, groups_);
      if (*role == Role::kNone) why = "in no group that gives a role";
    }
  }
  if (why.empty()) {
    // `*role` is already set here even when the result is false, so callers must go by the return
    // value.
    if (sessions_->Rechecked(id, *role)) return true;
    return false;  // ended meanwhile (logout, an administrator)
  }
  const size_t ended = sessions_->RemoveUser(owner.user);
  syslog(LOG_WARNING, "sessions of %s ended (%zu): %s", owner.user.c_str(), ended, why.c_str());
  // When another check has already removed the sessions, `ended` is 0 and no second audit row is
  // written.
  if (audit_ != nullptr && ended > 0) {
    ORVAAuditRecord record;
    record.kind = "logout";
    record.user = owner.user;
    record.address = address;
    record.detail = "sessions ended: " + why;
    audit_->Record(record);
  }
  return false;
}

std::function<bool(HttpResponse*)> SessionGrants::CheckBeforeCall(std::string id,
                                                                  SessionOwner owner,
                                                                  std::string address,
                                                                  bool changes_state) const {
  // The closure owns its strings but holds a bare `this`, so the SessionGrants must outlive it.
  return [this, id = std::move(id), owner = std::move(owner), address = std::move(address),
          changes_state](HttpResponse* res) {
    Role role = Role::kNone;
    if (!StillGranted(id, owner, address, &role)) {
      SetErrorAnswer(kNotAuthenticated, res);
      return false;
    }
    // Uses the role just worked out, not owner.role, so a demotion since login already counts.
    if (changes_state && role != Role::kAdministrator) {
      SetErrorAnswer(kNotPermitted, res);
      return false;
    }
    return true;
  };
}

}  // namespace orva_host
