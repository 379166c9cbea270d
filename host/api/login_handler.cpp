#include "host/api/login_handler.h"

#include <syslog.h>

#include <boost/beast/http/field.hpp>

#include "host/wire/header_text.h"
#include "host/wire/request_params.h"

namespace orva_host {

namespace http = boost::beast::http;

namespace {

// A system user name as useradd accepts it by default; anything else is
// refused before PAM sees it.
bool IsPlausibleUserName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The throttle's key of a user's wrong passwords, apart from addresses.
std::string UserThrottleKey(const std::string& user) { return "user " + user; }

}  // namespace

LoginHandler::LoginHandler(const Authenticator* authenticator, SessionStore* sessions,
                           LoginThrottle* throttle, AccountServices accounts)
    : authenticator_(authenticator),
      sessions_(sessions),
      throttle_(throttle),
      accounts_(std::move(accounts)) {}

void LoginHandler::RecordLogin(LoginMethod method, const std::string& user,
                               const std::string& address, int32_t code, const char* detail) const {
  if (accounts_.counters != nullptr) accounts_.counters->CountLogin(method, code == 0);
  if (accounts_.audit == nullptr) return;
  ORVAAuditRecord record;
  record.kind = "login";
  record.user = user;
  record.address = address;
  record.code = code;
  record.detail = detail;
  accounts_.audit->Record(record);
}

HostTask LoginHandler::Login(const HttpRequest& req, const boost::asio::ip::address& client,
                             HttpResponse* res) const {
  const auto refuse = [res](HostError error) {
    SetErrorAnswer(error, res);
    return HostTask();
  };
  Json::Value body(Json::objectValue);
  if (!IsMediaType(req, "application/json") || !DecodeJsonObjectParams(req.body(), &body)) {
    return refuse(kBadRequest);
  }
  const Json::Value* token = FindMember(body, "token");
  const Json::Value* user = FindMember(body, "user");
  const Json::Value* password = FindMember(body, "password");
  const bool token_login =
      token != nullptr && user == nullptr && password == nullptr && token->isString();
  const bool password_login = token == nullptr && user != nullptr && user->isString() &&
                              password != nullptr && password->isString();
  if (!token_login && !password_login) return refuse(kBadRequest);
  // The secret goes with the task; the copies left here are wiped.
  const Json::Value& secret_value = token_login ? *token : *password;
  Secret secret(StringOf(secret_value));
  const char* begin = nullptr;
  const char* end = nullptr;
  secret_value.getString(&begin, &end);
  WipeBytes(begin, static_cast<size_t>(end - begin));
  WipeBytes(req.body().data(), req.body().size());
  if (token_login) {
    return [this, secret, client](HttpResponse* answer) {
      TokenLogin(secret.view(), client, answer);
    };
  }
  return [this, name = StringOf(*user), secret, client](HttpResponse* answer) {
    PasswordLogin(name, secret, client, answer);
  };
}

void LoginHandler::TokenLogin(std::string_view token, const boost::asio::ip::address& client,
                              HttpResponse* res) const {
  const std::string address = client.to_string();
  const std::string key = LoginThrottle::AddressKey(client);
  // The right token is never refused; only wrong ones are slowed.
  if (!authenticator_->IsAdminToken(token)) {
    if (throttle_->Refused(key)) {
      syslog(LOG_WARNING, "failed login from %s refused: too many failures", address.c_str());
      RecordLogin(LoginMethod::kToken, kAdminTokenUser, address, kTooManyRequests,
                  "too many failed logins");
      return SetErrorAnswer(kTooManyRequests, res);
    }
    throttle_->Failed(key);
    syslog(LOG_WARNING, "failed login from %s", address.c_str());
    RecordLogin(LoginMethod::kToken, kAdminTokenUser, address, kNotAuthenticated, "wrong token");
    return SetErrorAnswer(kNotAuthenticated, res);
  }
  throttle_->Succeeded(key);
  syslog(LOG_INFO, "login from %s", address.c_str());
  RecordLogin(LoginMethod::kToken, kAdminTokenUser, address, 0, "");
  StartSession({kAdminTokenUser, Role::kAdministrator}, res);
}

void LoginHandler::PasswordLogin(const std::string& user, const Secret& password,
                                 const boost::asio::ip::address& client,
                                 HttpResponse* res) const {
  const std::string address = client.to_string();
  const std::string address_key = LoginThrottle::AddressKey(client);
  if (accounts_.passwords == nullptr || !IsPlausibleUserName(user)) {
    // The name as sent may be anything; the trail keeps a safe one.
    const std::string recorded = IsPlausibleUserName(user) ? user : "(invalid name)";
    if (throttle_->Refused(address_key)) {
      RecordLogin(LoginMethod::kPassword, recorded, address, kTooManyRequests,
                  "too many failed logins");
      return SetErrorAnswer(kTooManyRequests, res);
    }
    syslog(LOG_WARNING, "failed login from %s: no such account", address.c_str());
    throttle_->Failed(address_key);
    RecordLogin(LoginMethod::kPassword, recorded, address, kNotAuthenticated, "no such account");
    return SetErrorAnswer(kNotAuthenticated, res);
  }
  // The password is checked even while this user or address is throttled:
  // the right one always logs in; only wrong ones are refused (429) while
  // throttled, and then without counting.
  const PasswordVerdict verdict = accounts_.passwords->Check(user, password.view(), address);
  const std::string user_key = UserThrottleKey(user);
  if (verdict == PasswordVerdict::kWrongPassword &&
      (throttle_->Refused(address_key) || throttle_->Refused(user_key))) {
    syslog(LOG_WARNING, "failed login of %s from %s: too many failures", user.c_str(),
           address.c_str());
    RecordLogin(LoginMethod::kPassword, user, address, kTooManyRequests, "too many failed logins");
    return SetErrorAnswer(kTooManyRequests, res);
  }
  Role role = Role::kNone;
  if (verdict == PasswordVerdict::kAccepted) role = RoleOfUser(user, accounts_.groups);
  if (verdict == PasswordVerdict::kWrongPassword) {
    throttle_->Failed(address_key);
    throttle_->AlsoFailed(user_key);
  }
  if (verdict != PasswordVerdict::kAccepted || role == Role::kNone) {
    const char* why = verdict != PasswordVerdict::kAccepted ? VerdictText(verdict)
                                                            : "in no group that gives a role";
    syslog(LOG_WARNING, "failed login of %s from %s: %s", user.c_str(), address.c_str(), why);
    RecordLogin(LoginMethod::kPassword, user, address, kNotAuthenticated, why);
    return SetErrorAnswer(kNotAuthenticated, res);
  }
  throttle_->Succeeded(user_key);
  syslog(LOG_INFO, "login of %s (%s) from %s", user.c_str(), RoleName(role), address.c_str());
  RecordLogin(LoginMethod::kPassword, user, address, 0, RoleName(role));
  StartSession({user, role}, res);
}

void LoginHandler::StartSession(const SessionOwner& owner, HttpResponse* res) const {
  std::string id;
  std::string csrf;
  sessions_->Create(owner, &id, &csrf);
  Json::Value data(Json::objectValue);
  data["csrf"] = csrf;
  data["user"] = owner.user;
  data["role"] = RoleName(owner.role);
  SetSuccessAnswer(data, res);
  res->set(http::field::set_cookie,
           std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
}

HostTask LoginHandler::Logout(const Credentials& credentials,
                              const boost::asio::ip::address& client, HttpResponse* res) const {
  if (credentials.kind == Credentials::kBearer) {
    SetErrorAnswer(kNotAuthenticated, res);
    return HostTask();
  }
  sessions_->Remove(credentials.session_id);
  return [this, user = credentials.owner.user, client](HttpResponse* answer) {
    if (accounts_.audit != nullptr) {
      ORVAAuditRecord record;
      record.kind = "logout";
      record.user = user;
      record.address = client.to_string();
      accounts_.audit->Record(record);
    }
    SetSuccessAnswer(Json::Value(), answer);
    answer->set(http::field::set_cookie,
                std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  };
}

void LoginHandler::Hint(HttpResponse* res) const {
  Json::Value data(Json::objectValue);
  data["token_file"] = accounts_.token_file;
  SetSuccessAnswer(data, res);
}

void LoginHandler::Session(const Credentials& credentials, HttpResponse* res) const {
  Json::Value data(Json::objectValue);
  data["csrf"] = credentials.csrf;
  data["user"] = credentials.owner.user;
  data["role"] = RoleName(credentials.owner.role);
  SetSuccessAnswer(data, res);
}

}  // namespace orva_host
