/*
 * Answers logins, logouts and session queries. Login parses the body, moves the secret out of it
 * and defers the check as work, so that reading the token file or asking for a password check
 * happens later, in TokenLogin or PasswordLogin. Both end in StartSession on success and otherwise
 * in a throttled, not-authenticated or busy answer. The password path shares the FailureTiming
 * state between tasks: wrong passwords of real users feed it, and each refusal after a check takes
 * its answer time from it. The throttle is asked before a password is checked and told the result
 * afterwards.
 */
#include "host/api/login_handler.h"

#include <syslog.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>

#include "host/wire/header_text.h"
#include "host/wire/json_text.h"
#include "host/wire/request_params.h"

namespace orva_host {

namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A system user name as useradd accepts it by default; anything else is
// refused before PAM sees it.
bool IsPlausibleUserName(std::string_view name) {
  // A name of 32 characters passes and one of 33 does not. A hyphen is refused only in front, so
  // "a-b" passes and "-ab" fails.
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    // Explicit ranges keep the test independent of the locale, and each byte of a multi-byte UTF-8
    // character falls outside them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Before any existing user's wrong password was timed: about what a
// password hash of the system's default method takes.
constexpr std::chrono::milliseconds kInitialFloor{100};
// A check that took longer (a directory service that hung) sets no floor.
constexpr std::chrono::seconds kMaxFloor{2};

// 429 with the time to wait, in the header and in the body.
void SetThrottledAnswer(std::chrono::seconds wait, HttpResponse* res) {
  Json::Value members(Json::objectValue);
  // The cast picks one Json::Value constructor, as the count's own integer type differs between
  // platforms.
  members["retry_after"] = static_cast<Json::Int64>(wait.count());
  SetJsonAnswer(HttpStatusFor(kTooManyRequests), WithMembers(ErrorBody(kTooManyRequests), members),
                res);
  res->set(http::field::retry_after, std::to_string(wait.count()));
}

}  // namespace

// Keeps the last kKept timings in a ring that overwrites the oldest, while fail_delay_ holds just
// the latest delay seen. The lock is needed because concurrent checks report here.
void LoginHandler::FailureTiming::Observe(SteadyClock::duration check,
                                          std::chrono::microseconds fail_delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Capping at 2 s instead of dropping the sample means a check that hung for 30 s is stored as 2
  // s and cannot hold up later refusals by more than that.
  recent_[next_] = std::min<SteadyClock::duration>(check, kMaxFloor);
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
  fail_delay_ = fail_delay;
}

// The slowest kept timing, not the average: with 80, 120 and 95 ms kept, the floor is 120 ms.
// Reading just the first count_ slots leaves out those not yet filled.
SteadyClock::duration LoginHandler::FailureTiming::Floor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return kInitialFloor;
  return *std::max_element(recent_, recent_ + count_);
}

std::chrono::microseconds LoginHandler::FailureTiming::FailDelay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fail_delay_;
}

LoginHandler::LoginHandler(const Authenticator* authenticator, SessionStore* sessions,
                           LoginThrottle* throttle, AccountServices accounts)
    : authenticator_(authenticator),
      sessions_(sessions),
      throttle_(throttle),
      accounts_(std::move(accounts)) {}

// Counters and audit trail are each optional, and a missing one does not stop the other.
void LoginHandler::RecordLogin(LoginMethod method, const std::string& user,
                               const std::string& address) const {
  if (accounts_.counters != nullptr) accounts_.counters->CountLogin(method, true);
  if (accounts_.audit == nullptr) return;
  ORVAAuditRecord record;
  record.kind = "login";
  record.user = user;
  record.address = address;
  record.code = 0;
  accounts_.audit->Record(record);
}

// Unlike a successful login, a refusal is not written to the audit trail here but handed to the
// tally, which gets the address, name, code and reason.
void LoginHandler::RecordRefusal(LoginMethod method, const std::string& user,
                                 const std::string& address, int32_t code, const char* why) const {
  if (accounts_.counters != nullptr) accounts_.counters->CountLogin(method, false);
  // The tally keeps a name that is no system user as "(unknown user)".
  if (accounts_.refusals != nullptr) accounts_.refusals->Count(address, user, code, why);
}

// Returns kAnswered with `*res` filled for a malformed or backed-off request, and kDeferred with
// `*work` filled otherwise. In the deferred case no secret has been checked yet and `*res` is
// untouched.
Handled LoginHandler::Login(const HttpRequest& req, const boost::asio::ip::address& client,
                            HttpResponse* res, BlockingWork* work) const {
  const auto refuse = [res](HostError error) {
    SetErrorAnswer(error, res);
    return Handled::kAnswered;
  };
  Json::Value body(Json::objectValue);
  if (!IsMediaType(req, "application/json") || !DecodeJsonObjectParams(req.body(), &body)) {
    return refuse(kBadRequest);
  }
  const Json::Value* token = FindMember(body, "token");
  const Json::Value* user = FindMember(body, "user");
  const Json::Value* password = FindMember(body, "password");
  // Exactly one form must match: a body with both "token" and "user" sets neither flag and is a
  // bad request, as is a password that is a number.
  const bool token_login =
      token != nullptr && user == nullptr && password == nullptr && token->isString();
  const bool password_login = token == nullptr && user != nullptr && user->isString() &&
                              password != nullptr && password->isString();
  if (!token_login && !password_login) return refuse(kBadRequest);
  // The secret goes with the task; the copies left here are wiped.
  const Json::Value& secret_value = token_login ? *token : *password;
  // Must come before the wiping, since secret_value refers into the parsed body.
  Secret secret(StringOf(secret_value));
  const char* begin = nullptr;
  const char* end = nullptr;
  // Yields pointers into the JSON value's own storage, so the wipe overwrites the parsed string
  // itself and not a copy. The value is known to be a string from the checks above.
  secret_value.getString(&begin, &end);
  WipeBytes(begin, static_cast<size_t>(end - begin));
  WipeBytes(req.body().data(), req.body().size());
  if (token_login) {
    *work = HostTask([this, secret, client](HttpResponse* answer) {
      TokenLogin(secret.view(), client, answer);
    });
    return Handled::kDeferred;
  }
  // Still readable after the wipe, because the name lives in the parsed body and only the secret's
  // bytes there were overwritten.
  std::string name = StringOf(*user);
  LoginThrottle::PasswordAttempt attempt(LoginThrottle::AddressKey(client), name, false);
  if (accounts_.devices != nullptr) {
    const auto cookie = req.find(http::field::cookie);
    if (cookie != req.end()) {
      // The device cookie is checked against the name being logged in, so a cookie issued for one
      // user does not mark the device as known for another.
      attempt.known_device = accounts_.devices->Valid(
          CookieValue(ToView(cookie->value()), kDeviceCookie), name, &attempt.device);
    }
  }
  // A backed-off attempt is answered here, unchecked: it never waits for,
  // nor fills, the password checks' queue.
  std::chrono::seconds wait;
  if (throttle_->PasswordRefused(attempt, &wait)) {
    RecordRefusal(LoginMethod::kPassword, name, client.to_string(), kTooManyRequests,
                  "too many failed logins");
    SetThrottledAnswer(wait, res);
    return Handled::kAnswered;
  }
  PasswordTask task;
  // Has to be read before the attempt is moved into the task below.
  task.known = throttle_->Known(attempt);
  // The task owns copies of the attempt, secret and address, as the request may be gone when it
  // runs. It holds `this`, so the handler must outlive it.
  task.run = [this, attempt = std::move(attempt), secret, client](
                 HttpResponse* answer, SteadyClock::time_point* answer_at) {
    PasswordLogin(attempt, secret, client, answer, answer_at);
  };
  *work = std::move(task);
  return Handled::kDeferred;
}

void LoginHandler::TokenLogin(std::string_view token, const boost::asio::ip::address& client,
                              HttpResponse* res) const {
  const std::string address = client.to_string();
  const std::string key = LoginThrottle::AddressKey(client);
  // The right token is never refused; only wrong ones are slowed.
  if (!authenticator_->IsAdminToken(token)) {
    // An attempt refused here returns before Failed is called, so it does not add to the failure
    // count.
    const std::chrono::seconds wait = throttle_->RefusedFor(key);
    if (wait.count() > 0) {
      syslog(LOG_WARNING, "failed login from %s refused: too many failures", address.c_str());
      RecordRefusal(LoginMethod::kToken, kAdminTokenUser, address, kTooManyRequests,
                    "too many failed logins");
      return SetThrottledAnswer(wait, res);
    }
    throttle_->Failed(key);
    syslog(LOG_WARNING, "failed login from %s", address.c_str());
    RecordRefusal(LoginMethod::kToken, kAdminTokenUser, address, kNotAuthenticated, "wrong token");
    return SetErrorAnswer(kNotAuthenticated, res);
  }
  throttle_->Succeeded(key);
  // A token session carries the token's generation and a zero password stamp; a password session
  // carries the reverse.
  SessionOwner owner{kAdminTokenUser, Role::kAdministrator, true, authenticator_->TokenGeneration(),
                     0};
  // StartSession has already put the busy answer in place, and a login that got no session is not
  // recorded as one.
  if (!StartSession(owner, res)) return;
  syslog(LOG_INFO, "login from %s", address.c_str());
  RecordLogin(LoginMethod::kToken, kAdminTokenUser, address);
}

// Runs the deferred check. `*answer_at` is set only by the refusals that go through `refuse`; a
// throttled answer and a success leave it as it was.
void LoginHandler::PasswordLogin(const LoginThrottle::PasswordAttempt& attempt,
                                 const Secret& password, const boost::asio::ip::address& client,
                                 HttpResponse* res, SteadyClock::time_point* answer_at) const {
  const SteadyClock::time_point start = SteadyClock::now();
  const std::string address = client.to_string();
  const std::string& user = attempt.user;
  std::chrono::seconds wait;
  // Asked again although Login did so, since other attempts may have failed while this one waited
  // to run.
  if (throttle_->PasswordRefused(attempt, &wait)) {
    syslog(LOG_WARNING, "login from %s refused unchecked: too many failed logins", address.c_str());
    RecordRefusal(LoginMethod::kPassword, user, address, kTooManyRequests,
                  "too many failed logins");
    return SetThrottledAnswer(wait, res);
  }
  // Every refusal below answers alike and no sooner than a wrong password
  // of an existing user would.
  const auto refuse = [&](const char* why, std::chrono::microseconds fail_delay) {
    // Every refusal counts alike: how the count grows tells nothing either.
    throttle_->PasswordFailed(attempt);
    // The reason goes to the log and the tally only; the client gets the same kNotAuthenticated
    // whatever it was.
    syslog(LOG_WARNING, "failed login from %s: %s", address.c_str(), why);
    RecordRefusal(LoginMethod::kPassword, user, address, kNotAuthenticated, why);
    // Example: an unknown name refused after 1 ms, with a floor of 120 ms and a last seen delay of
    // 2 s, is answered 2.12 s after the start. The delay is added to the floor, not compared with
    // it, because the timed check does not contain it.
    const SteadyClock::duration taken = SteadyClock::now() - start;
    *answer_at =
        start + std::max(taken, timing_.Floor()) + std::max(fail_delay, timing_.FailDelay());
    SetErrorAnswer(kNotAuthenticated, res);
  };
  if (accounts_.passwords == nullptr || !IsPlausibleUserName(user)) {
    return refuse("no such account", std::chrono::microseconds(0));
  }
  const PasswordResult result = accounts_.passwords->Check(user, password.view(), address);
  // Only real users' wrong passwords are timed; quick rejections of unknown names would push the
  // useful timings out of the ring.
  if (result.verdict == PasswordVerdict::kWrongPassword && IsSystemUser(user)) {
    timing_.Observe(SteadyClock::now() - start, result.fail_delay);
  }
  if (result.verdict != PasswordVerdict::kAccepted) {
    return refuse(VerdictText(result.verdict), result.fail_delay);
  }
  // Role and standing are looked at only after the password was accepted, and failing either still
  // counts as a failed attempt.
  const Role role = RoleOfUser(user, accounts_.groups);
  if (role == Role::kNone) return refuse("in no group that gives a role", result.fail_delay);
  const AccountStanding standing = accounts_.passwords->Standing(user);
  if (!standing.usable) return refuse(standing.why.c_str(), result.fail_delay);
  // Comes after the last refusal, so a correct password alone does not register as a success with
  // the throttle.
  throttle_->PasswordSucceeded(attempt);
  const std::string device =
      accounts_.devices != nullptr ? accounts_.devices->SetCookieHeader(user) : std::string();
  if (!StartSession({user, role, false, 0, standing.password_stamp}, res, device)) return;
  syslog(LOG_INFO, "login of %s (%s) from %s", user.c_str(), RoleName(role), address.c_str());
  RecordLogin(LoginMethod::kPassword, user, address);
}

// Creates the session and writes the success answer with its cookies. On false the answer is
// already kBusy and the caller must not overwrite it or record a login.
bool LoginHandler::StartSession(const SessionOwner& owner, HttpResponse* res,
                                const std::string& device_cookie) const {
  std::string id;
  std::string csrf;
  if (!sessions_->Create(owner, &id, &csrf)) {
    syslog(LOG_WARNING,
           "no room for a session of %s: every slot holds another user's, or only the "
           "administrators' reserve is left",
           owner.user.c_str());
    SetErrorAnswer(kBusy, res);
    return false;
  }
  Json::Value data(Json::objectValue);
  data["csrf"] = csrf;
  data["user"] = owner.user;
  data["role"] = RoleName(owner.role);
  SetSuccessAnswer(data, res);
  // The session's cookie last: simple clients keep the last one they see.
  if (!device_cookie.empty()) res->insert(http::field::set_cookie, device_cookie);
  res->insert(http::field::set_cookie,
              std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  return true;
}

// An empty task means the answer is already in `*res`: a bearer token has no session to end.
// Otherwise the session is removed at once and the returned task writes the audit record and the
// answer.
HostTask LoginHandler::Logout(const Credentials& credentials,
                              const boost::asio::ip::address& client, HttpResponse* res) const {
  if (credentials.kind == Credentials::kBearer) {
    SetErrorAnswer(kNotAuthenticated, res);
    return HostTask();
  }
  sessions_->Remove(credentials.session_id);
  // The user is copied because the credentials may not live until the task runs.
  return [this, user = credentials.owner.user, client](HttpResponse* answer) {
    if (accounts_.audit != nullptr) {
      ORVAAuditRecord record;
      record.kind = "logout";
      record.user = user;
      record.address = client.to_string();
      accounts_.audit->Record(record);
    }
    SetSuccessAnswer(Json::Value(), answer);
    // Max-Age=0 makes the browser drop the cookie; the name and path must match those set in
    // StartSession, or the old cookie would stay.
    answer->set(http::field::set_cookie,
                std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  };
}

void LoginHandler::Hint(HttpResponse* res) const {
  Json::Value data(Json::objectValue);
  data["token_file"] = accounts_.token_file;
  SetSuccessAnswer(data, res);
}

// Answers from the credentials alone, without asking the session store again, so they must already
// have been authenticated.
void LoginHandler::Session(const Credentials& credentials, HttpResponse* res) const {
  Json::Value data(Json::objectValue);
  data["csrf"] = credentials.csrf;
  data["user"] = credentials.owner.user;
  data["role"] = RoleName(credentials.owner.role);
  SetSuccessAnswer(data, res);
}

}  // namespace orva_host
