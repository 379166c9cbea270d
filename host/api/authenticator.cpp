/*
 * Works out who sent a request from its header and decides whether that is enough for the route.
 * Check turns the header into a Credentials value, trying the bearer token first and the session
 * cookie only when there is no Authorization header; Admit then maps that value to a pass or an
 * error answer. Both must be given the same CredentialCheck, since a kind that admits one route is
 * refused by another. The token sources, session store and login throttle are held by pointer and
 * not owned here.
 */
#include "host/api/authenticator.h"

#include <syslog.h>

#include <boost/beast/http/field.hpp>

#include "host/changes/audit_trail.h"
#include "host/wire/header_text.h"

namespace orva_host {

namespace http = boost::beast::http;

Authenticator::Authenticator(AdminTokenSource* admin_token, SessionStore* sessions,
                             LoginThrottle* throttle, AdminTokenSource* metrics_token)
    : admin_token_(admin_token),
      metrics_token_(metrics_token),
      sessions_(sessions),
      throttle_(throttle) {}

bool Authenticator::IsAdminToken(std::string_view candidate) const {
  // The token already loaded is tried first, so the reload is paid for only on a mismatch; a
  // failed reload leaves the answer false.
  if (admin_token_->Matches(candidate)) return true;
  return admin_token_->Reload(true) && admin_token_->Matches(candidate);
}

bool Authenticator::IsMetricsToken(std::string_view candidate) const {
  if (metrics_token_ == nullptr) return false;
  if (metrics_token_->Matches(candidate)) return true;
  return metrics_token_->Reload(true) && metrics_token_->Matches(candidate);
}

Credentials Authenticator::Check(const HttpRequestHeader& header,
                                 const boost::asio::ip::address& client,
                                 CredentialCheck check) const {
  Credentials credentials;
  if (check == CredentialCheck::kNone) return credentials;

  const auto authorization = header.find(http::field::authorization);
  if (authorization != header.end()) {
    const std::string_view value = ToView(authorization->value());
    // An Authorization header settles the matter even when it is not a bearer token: "Basic abc"
    // returns kNone here and the cookie is never tried.
    if (!StartsWithNoCase(value, "bearer ")) return credentials;
    const std::string_view token = value.substr(7);
    if (IsAdminToken(token)) {
      credentials.kind = Credentials::kBearer;
      credentials.owner = {kAdminTokenUser, Role::kAdministrator};
      return credentials;
    }
    if (check == CredentialCheck::kMetricsReader && IsMetricsToken(token)) {
      credentials.kind = Credentials::kMetricsBearer;
      return credentials;
    }
    // Only a wrong token gets this far. A refused attempt returns before Failed, so it is not
    // reported as one more failure.
    const std::string key = LoginThrottle::AddressKey(client);
    if (!throttle_->NoneBlocked() && throttle_->Refused(key)) {
      credentials.kind = Credentials::kThrottled;
      return credentials;
    }
    throttle_->Failed(key);
    syslog(LOG_WARNING, "wrong bearer token from %s", client.to_string().c_str());
    credentials.kind = Credentials::kWrongBearer;
    return credentials;
  }

  if (check == CredentialCheck::kMetricsReader) return credentials;
  const auto cookie = header.find(http::field::cookie);
  if (cookie == header.end()) return credentials;
  const std::string_view id = CookieValue(ToView(cookie->value()), kSessionCookie);
  if (id.empty()) return credentials;
  SessionStore::Check session;
  // With a null CSRF pointer the cookie alone is enough and the session's own token is handed
  // back; otherwise the header's value is checked, an absent header counting as an empty one.
  if (check == CredentialCheck::kSessionCookie) {
    session = sessions_->Validate(id, nullptr, &credentials.csrf, &credentials.owner,
                                  &credentials.recheck_due);
  } else {
    const std::string_view csrf = ToView(header["X-CSRF-Token"]);
    session = sessions_->Validate(id, &csrf, nullptr, &credentials.owner, &credentials.recheck_due);
  }
  // The token it was made with was rotated: the session ended with it.
  if (session != SessionStore::Check::kUnknown && credentials.owner.by_token &&
      credentials.owner.token_generation != admin_token_->Generation()) {
    // Removing the session, clearing the owner and setting kUnknown go together: the caller must
    // not see the owner of a session that has ended.
    sessions_->Remove(id);
    credentials.owner = SessionOwner();
    session = SessionStore::Check::kUnknown;
  }
  switch (session) {
    case SessionStore::Check::kUnknown:
      credentials.kind = Credentials::kUnknownSession;
      break;
    case SessionStore::Check::kValid:
      credentials.kind = Credentials::kSession;
      // Copied because id is only a view of the header's bytes.
      credentials.session_id.assign(id.data(), id.size());
      break;
    case SessionStore::Check::kBadCsrf:
      credentials.kind = Credentials::kSessionBadCsrf;
      credentials.session_id.assign(id.data(), id.size());
      break;
  }
  return credentials;
}

bool Admit(CredentialCheck check, const Credentials& credentials, HttpResponse* res) {
  switch (check) {
    case CredentialCheck::kNone:
      return true;
    case CredentialCheck::kSessionCookie:
      // A bearer token does not pass here: it has no session whose CSRF token could be returned.
      if (credentials.kind == Credentials::kSession) return true;
      SetErrorAnswer(kNotAuthenticated, res);
      return false;
    case CredentialCheck::kMetricsReader:
      if (credentials.kind == Credentials::kBearer ||
          credentials.kind == Credentials::kMetricsBearer) {
        return true;
      }
      SetErrorAnswer(
          credentials.kind == Credentials::kThrottled ? kTooManyRequests : kNotAuthenticated, res);
      return false;
    // Only kCaller goes on to the second switch.
    case CredentialCheck::kCaller:
      break;
  }
  switch (credentials.kind) {
    case Credentials::kBearer:
    case Credentials::kSession:
      return true;
    case Credentials::kSessionBadCsrf:
      SetErrorAnswer(kForbidden, res);
      return false;
    case Credentials::kThrottled:
      SetErrorAnswer(kTooManyRequests, res);
      return false;
    default:
      SetErrorAnswer(kNotAuthenticated, res);
      return false;
  }
}

}  // namespace orva_host
