/*
 * Routes each HTTP request by its path and either answers it at once or packs the work for later.
 * Authenticate reads the header alone; its Credentials are then passed to Handle with the full
 * request. Handle returns kAnswered when the response is filled, or kCallModule when the
 * ModuleCall holds what is still to run: a module's method with its parameters, or a host_task for
 * logins, logouts, refused changes and the host's own methods. Tasks keep a pointer to the Router,
 * so it must outlive them. Sessions, throttle, audit trail and change transactions are shared by
 * these paths.
 */
#include "host/api/http_router.h"

#include <syslog.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "host/wire/json_text.h"
#include "host/wire/request_params.h"
#include "host/auth/secrets.h"

namespace orva_host {

namespace http = boost::beast::http;

namespace {

// Authenticate reads this cookie, StartSession sets it and HandleLogout clears it, so the three
// must agree on the name.
constexpr std::string_view kSessionCookie = "orva_session";
// Meant for the host and not for the module: HandleApi takes it out of the parameters before the
// call.
constexpr std::string_view kConfirmWindowParam = "confirm_window";

// The member `key` of a JSON object, or null; no std::string is built.
const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
  // The key is given as a begin and end pointer, so it need not end in a null byte.
  return object.find(key.data(), key.data() + key.size());
}

// The result points into the request's own bytes and must not outlive them.
std::string_view ToView(boost::beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

// Only the text is lowered, so the prefix must be written in lower case: "Bearer x" matches
// "bearer ", but no text would match "Bearer ". Only ASCII letters are folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string_view CookieValue(std::string_view header, std::string_view name) {
  // Each turn cuts one pair off the front. For "a=1; b=2" and the name b, the first turn leaves "
  // b=2", and the second drops the leading space and returns "2".
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    // The last pair has no semicolon; the emptied header then ends the loop.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The pair must be longer than the name, which keeps the index of the "=" in range, and the
    // "=" must follow at once, so "orva_session2=x" is not taken for orva_session.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      std::string_view value = pair.substr(name.size() + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // The first cookie of that name wins. An empty value looks the same to the caller as a
      // missing cookie.
      return value;
    }
  }
  return std::string_view();
}

// The media type of a Content-Type value, without parameters.
std::string_view MediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and substr keeps the whole value. "application/json ;
  // charset=utf-8" becomes "application/json" once the trailing space is trimmed.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

bool IsMediaType(const HttpRequest& req, std::string_view wanted) {
  const std::string_view type = MediaType(ToView(req[http::field::content_type]));
  // Equal length plus a matching prefix makes this a whole comparison without regard to case; the
  // wanted type must be in lower case. A missing Content-Type is an empty text and matches
  // nothing.
  return type.size() == wanted.size() && StartsWithNoCase(type, wanted);
}

std::string ClientText(const boost::asio::ip::address& client) { return client.to_string(); }

// A browser's POST carrying the session cookie: when it says where the page
// came from (Origin), that must be this host as the request names it.
bool SameOriginIfCookiePost(const HttpRequest& req) {
  // Other methods and requests without any cookie are let through unchecked, which is why
  // HandleApi must refuse a state change by GET.
  if (req.method() != http::verb::post || req.find(http::field::cookie) == req.end()) return true;
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  std::string_view authority = ToView(origin->value());
  if (StartsWithNoCase(authority, "http://")) {
    authority.remove_prefix(7);
  } else if (StartsWithNoCase(authority, "https://")) {
    authority.remove_prefix(8);
  } else {
    return false;  // "null", or no scheme of ours
  }
  // An empty or missing Host never matches, so such a request is refused.
  const std::string_view host = ToView(req[http::field::host]);
  return !host.empty() && boost::beast::iequals(authority, host);
}

// A system user name as useradd accepts it by default; anything else is
// refused before PAM sees it.
bool IsPlausibleUserName(std::string_view name) {
  // A leading dash is refused although dashes are allowed further on.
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

// The value must be a string, which the callers check first. The length comes from the two
// pointers, so a null byte inside the text does not cut it short.
std::string StringOf(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  return std::string(begin, end);
}

}  // namespace

// The audit pointer is read from accounts_ and not from the parameter, which has been moved from
// by then. Members are initialised in the order the class declares them, so accounts_ must stay
// declared before change_audit_.
Router::Router(AdminTokenSource* admin_token, const ModuleRegistry* registry,
               SessionStore* sessions, LoginThrottle* throttle, const StaticFiles* files,
               AccountServices accounts, ChangeTransactions* changes)
    : admin_token_(admin_token),
      registry_(registry),
      sessions_(sessions),
      throttle_(throttle),
      files_(files),
      accounts_(std::move(accounts)),
      change_audit_(registry, accounts_.audit),
      changes_(changes) {}

void Router::SetError(HostError error, HttpResponse* res) { SetErrorAnswer(error, res); }

bool Router::IsAdminToken(std::string_view candidate) const {
  // The reload happens only after a mismatch, and the candidate is compared a second time only if
  // the reload succeeds.
  if (admin_token_->Matches(candidate)) return true;
  return admin_token_->Reload(true) && admin_token_->Matches(candidate);
}

// Uses nothing but the header, so it needs no body. Credentials are looked at for three paths
// only; on the others a wrong token is neither refused nor counted against the address, and the
// result stays kNone.
Credentials Router::Authenticate(const HttpRequestHeader& header,
                                 const boost::asio::ip::address& client) {
  Credentials credentials;
  const std::string_view target = ToView(header.target());
  // The query is cut off, so "/api?api=x" is still the path "/api".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/api" && path != "/logout" && path != "/session") return credentials;

  const auto authorization = header.find(http::field::authorization);
  if (authorization != header.end()) {
    const std::string_view value = ToView(authorization->value());
    // Once an Authorization header is present the cookie is not consulted, even if the scheme is
    // not bearer.
    if (!StartsWithNoCase(value, "bearer ")) return credentials;
    // Skips the 7 characters of "bearer ", space included.
    const std::string_view token = value.substr(7);
    if (IsAdminToken(token)) {
      credentials.kind = Credentials::kBearer;
      credentials.owner = {kAdminTokenUser, Role::kAdministrator};
      return credentials;
    }
    // Reached only by a wrong token: the right one has returned above, even from a blocked
    // address. A refused attempt returns before Failed and so is not reported as another failure.
    const std::string key = LoginThrottle::AddressKey(client);
    if (!throttle_->NoneBlocked() && throttle_->Refused(key)) {
      credentials.kind = Credentials::kThrottled;
      return credentials;
    }
    throttle_->Failed(key);
    syslog(LOG_WARNING, "wrong bearer token from %s", ClientText(client).c_str());
    credentials.kind = Credentials::kWrongBearer;
    return credentials;
  }

  const auto cookie = header.find(http::field::cookie);
  if (cookie == header.end()) return credentials;
  const std::string_view id = CookieValue(ToView(cookie->value()), kSessionCookie);
  if (id.empty()) return credentials;
  SessionStore::Check check;
  // /session is where a page gets its CSRF token, so it cannot be asked to send it: the null
  // pointer skips that check and the token comes back in credentials.csrf. The other two paths
  // pass a pointer, and a missing X-CSRF-Token header is then checked as an empty token.
  if (path == "/session") {
    check = sessions_->Validate(id, nullptr, &credentials.csrf, &credentials.owner);
  } else {
    const std::string_view csrf = ToView(header["X-CSRF-Token"]);
    check = sessions_->Validate(id, &csrf, nullptr, &credentials.owner);
  }
  switch (check) {
    case SessionStore::Check::kUnknown:
      credentials.kind = Credentials::kUnknownSession;
      break;
    case SessionStore::Check::kValid:
      credentials.kind = Credentials::kSession;
      // Copied, since id views the header's bytes; logout uses this copy to remove the session.
      credentials.session_id.assign(id.data(), id.size());
      break;
    case SessionStore::Check::kBadCsrf:
      credentials.kind = Credentials::kSessionBadCsrf;
      credentials.session_id.assign(id.data(), id.size());
      break;
  }
  return credentials;
}

Router::Handled Router::Handle(const HttpRequest& req, const Credentials& credentials,
                               const boost::asio::ip::address& client, HttpResponse* res,
                               ModuleCall* call) {
  // Comes before the routing, so a POST from another site's page is refused on every path, login
  // included, before it has any effect.
  if (!SameOriginIfCookiePost(req)) {
    SetError(kCrossOrigin, res);
    return Handled::kAnswered;
  }
  const std::string_view target = ToView(req.target());
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api") return HandleApi(req, credentials, client, res, call);
  if (path == "/login") return HandleLogin(req, client, res, call);
  if (path == "/logout") return HandleLogout(req, credentials, client, res, call);
  if (path == "/session") {
    HandleSession(req, credentials, res);
  } else if (path == "/healthz") {
    // Answers without credentials, to GET and HEAD alike.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      SetError(kMethodNotAllowed, res);
    } else {
      SetSuccessAnswer(Json::Value("ok"), res);
    }
  } else {
    // Every other path is taken for a file name, and an unknown one ends as 404.
    HandleStatic(req, path, res);
  }
  return Handled::kAnswered;
}

// Refuses a request without valid credentials; true when it may go on.
static bool Admit(const Credentials& credentials, HttpResponse* res) {
  switch (credentials.kind) {
    case Credentials::kBearer:
    case Credentials::kSession:
      return true;
    case Credentials::kSessionBadCsrf:
      Router::SetError(kForbidden, res);
      return false;
    case Credentials::kThrottled:
      Router::SetError(kTooManyRequests, res);
      return false;
    // Takes in no credentials, a wrong bearer token and an unknown session, so the client gets the
    // same answer for each.
    default:
      Router::SetError(kNotAuthenticated, res);
      return false;
  }
}

// The steps run from cheap to costly: HTTP method, credentials, parameters, lookup of the method,
// then the rules that depend on the row found. Nothing from the query or body is decoded for a
// caller who has not been admitted. What passes is answered here, handed over as a host_task, or
// left in the call as a module's method.
Router::Handled Router::HandleApi(const HttpRequest& req, const Credentials& credentials,
                                  const boost::asio::ip::address& client, HttpResponse* res,
                                  ModuleCall* call) {
  const auto refuse = [res](HostError error) {
    SetError(error, res);
    return Handled::kAnswered;
  };
  const bool is_post = req.method() == http::verb::post;
  if (!is_post && req.method() != http::verb::get) return refuse(kMethodNotAllowed);
  if (!Admit(credentials, res)) return Handled::kAnswered;

  Json::Value params(Json::objectValue);
  const std::string_view target = ToView(req.target());
  const size_t question = target.find('?');
  // Query and body are decoded into the same params object, so the parameters may come from either
  // place.
  if (question != std::string_view::npos &&
      !DecodeFormParams(target.substr(question + 1), &params)) {
    return refuse(kBadRequest);
  }
  // A POST with an empty body is allowed and uses the query alone. A body of a type other than the
  // two below is refused, not ignored.
  if (is_post && !req.body().empty()) {
    bool ok;
    if (IsMediaType(req, "application/json")) {
      ok = DecodeJsonObjectParams(req.body(), &params);
    } else if (IsMediaType(req, "application/x-www-form-urlencoded")) {
      ok = DecodeFormParams(req.body(), &params);
    } else {
      ok = false;
    }
    if (!ok) return refuse(kBadRequest);
  }

  const Json::Value* api = FindMember(params, "api");
  const Json::Value* version = FindMember(params, "version");
  const Json::Value* method = FindMember(params, "method");
  // Each null check stands before the type check that uses the pointer. The isInt test also
  // ensures that asInt below cannot overflow.
  if (api == nullptr || !api->isString() || version == nullptr || !version->isInt() ||
      method == nullptr || !method->isString()) {
    return refuse(kBadRequest);
  }
  const char* api_begin = nullptr;
  const char* api_end = nullptr;
  // These pointers lead into params itself, so the names are copied before anything is removed
  // from it.
  api->getString(&api_begin, &api_end);
  const char* method_begin = nullptr;
  const char* method_end = nullptr;
  method->getString(&method_begin, &method_end);
  // The names stay in use after their members are removed below.
  std::string api_name(api_begin, api_end);
  std::string method_name(method_begin, method_end);
  const int32_t version_number = version->asInt();

  const ModuleRegistry::Method* entry = nullptr;
  switch (registry_->Find(api_name, version_number, method_name, &entry)) {
    case ModuleRegistry::Lookup::kNoSuchApi:
      return refuse(kNoSuchApi);
    case ModuleRegistry::Lookup::kNoSuchVersion:
      return refuse(kNoSuchVersion);
    case ModuleRegistry::Lookup::kNoSuchMethod:
      return refuse(kNoSuchMethod);
    case ModuleRegistry::Lookup::kFound:
      break;
  }
  // Can be checked only now, because the row found says whether the method changes state.
  if (entry->changes_state && !is_post) return refuse(kMethodNotAllowed);

  // A host parameter: the change waits that long for a confirmation.
  int confirm_window = 0;
  if (const Json::Value* window = FindMember(params, kConfirmWindowParam)) {
    // A window makes sense only for a module's change with transactions to undo it. Sent with a
    // read, with one of the host's own methods or with a value ValidWindow rejects, it is a bad
    // request instead of being dropped silently. Without the parameter the window stays 0.
    if (!entry->changes_state || entry->handler == nullptr || changes_ == nullptr ||
        !window->isInt() || !changes_->ValidWindow(window->asInt64())) {
      return refuse(kBadRequest);
    }
    confirm_window = window->asInt();
    params.removeMember(std::string(kConfirmWindowParam));
  }

  // The method gets its own arguments without the three that selected it.
  params.removeMember("api");
  params.removeMember("version");
  params.removeMember("method");
  // Set for now; each host_task branch below sets it back to null, so a call carries either a
  // method or a task.
  call->method = entry;
  call->names.api = std::move(api_name);
  call->names.version = version_number;
  call->names.method = std::move(method_name);
  // The user and address are filled in only for changes, where the audit and the transactions need
  // them.
  if (entry->changes_state) {
    call->names.user = credentials.owner.user;
    call->names.address = ClientText(client);
  }
  // The role is checked before any of the dispatch branches, so it covers the host's confirm and
  // revert as well as the modules' changes.
  if (entry->changes_state && credentials.owner.role != Role::kAdministrator) {
    call->method = nullptr;
    // The names and params are captured by value because this function has returned by the time
    // the task runs.
    call->host_task = [this, names = call->names, params](HttpResponse* answer) {
      change_audit_.Refused(names, params, kNotPermitted, "role may not change settings");
      SetError(kNotPermitted, answer);
    };
    return Handled::kCallModule;
  }
  // A null handler marks a method of the host itself. This one reads only the registry, so it is
  // answered on the spot.
  if (entry->handler == nullptr && call->names.method == "list") {
    CallHost(call->names, params, res);
    return Handled::kAnswered;
  }
  if (entry->handler == nullptr && !entry->changes_state) {
    // The pending change's state waits while a change is being made: off
    // the I/O thread.
    call->method = nullptr;
    call->host_task = [this, names = call->names, params](HttpResponse* answer) {
      CallHost(names, params, answer);
    };
    return Handled::kCallModule;
  }
  if (entry->handler == nullptr) {
    // Confirming or reverting a change is a change too: the journal records
    // it; off the I/O thread.
    call->method = nullptr;
    call->host_task = [this, names = call->names, params](HttpResponse* answer) {
      // Without transactions CallHost can only answer kNoPendingChange, and that attempt goes
      // through change_audit_. With them, Confirm or Revert gets the caller's user and address
      // instead.
      if (changes_ == nullptr) {
        change_audit_.Run(names, params, [&] { return CallHost(names, params, answer); });
      } else {
        CallHost(names, params, answer);
      }
    };
    return Handled::kCallModule;
  }
  // Moved last, when no branch needs params any more.
  call->params = std::move(params);
  call->audit = &change_audit_;
  call->changes = changes_;
  call->confirm_window = confirm_window;
  return Handled::kCallModule;
}

// Runs one of the host's own methods and returns the answer's code as well as filling the
// response, so that change_audit_.Run can be given the result.
int32_t Router::CallHost(const AuditedCall& names, const Json::Value& params,
                         HttpResponse* res) {
  const std::string_view method_name = names.method;
  const auto fail = [res](HostError error) {
    SetError(error, res);
    return error;
  };
  // Stands before the null check because listing needs no change transactions.
  if (method_name == "list") {
    SetSuccessAnswer(registry_->List(), res);
    return 0;
  }
  if (changes_ == nullptr) return fail(kNoPendingChange);
  if (method_name == "pending") {
    SetSuccessAnswer(changes_->Pending(), res);
    return 0;
  }
  const Json::Value* id = FindMember(params, "id");
  if (id != nullptr && !id->isString()) return fail(kBadRequest);
  const std::string wanted = id != nullptr ? id->asString() : std::string();
  Json::Value data;
  // The answer if the transactions fail without setting an error of their own.
  HostError error = kInternalError;
  const ChangeCaller caller{names.user, names.address};
  // Any name that is not confirm is taken as revert here, so a further host method needs its own
  // branch above.
  const bool done = method_name == "confirm" ? changes_->Confirm(wanted, caller, &data, &error)
                                             : changes_->Revert(wanted, caller, &data, &error);
  if (!done) return fail(error);
  SetSuccessAnswer(data, res);
  return 0;
}

// Without an audit trail this does nothing. A code of 0 means success, with the detail then naming
// the role or staying empty; otherwise the detail gives the reason.
void Router::RecordLogin(const std::string& user, const std::string& address, int32_t code,
                         const char* detail) const {
  if (accounts_.audit == nullptr) return;
  ORVAAuditRecord record;
  record.kind = "login";
  record.user = user;
  record.address = address;
  record.code = code;
  record.detail = detail;
  accounts_.audit->Record(record);
}

// Checks only the form of the request and leaves the verdict to a task, since checking a password
// or reloading the token may take time. The response is filled here only when the form is wrong.
Router::Handled Router::HandleLogin(const HttpRequest& req, const boost::asio::ip::address& client,
                                    HttpResponse* res, ModuleCall* call) {
  const auto refuse = [res](HostError error) {
    SetError(error, res);
    return Handled::kAnswered;
  };
  if (req.method() != http::verb::post) return refuse(kMethodNotAllowed);
  Json::Value body(Json::objectValue);
  if (!IsMediaType(req, "application/json") || !DecodeJsonObjectParams(req.body(), &body)) {
    return refuse(kBadRequest);
  }
  const Json::Value* token = FindMember(body, "token");
  const Json::Value* user = FindMember(body, "user");
  const Json::Value* password = FindMember(body, "password");
  // Exactly one form is accepted: a token alone, or a user with a password. A body such as
  // {"token": "x", "user": "a"} fits neither and is refused, so it is never unclear which secret
  // counts.
  const bool token_login =
      token != nullptr && user == nullptr && password == nullptr && token->isString();
  const bool password_login = token == nullptr && user != nullptr && user->isString() &&
                              password != nullptr && password->isString();
  if (!token_login && !password_login) return refuse(kBadRequest);
  // The secret goes with the task; the copies left here are wiped.
  const Json::Value& secret_value = token_login ? *token : *password;
  // The copy must be made before the wiping below, which overwrites the bytes it is read from.
  Secret secret(StringOf(secret_value));
  const char* begin = nullptr;
  const char* end = nullptr;
  // Gives the JSON value's own buffer, so that it is wiped in place and not through another copy.
  // The request body held the same secret and is wiped too; nothing can parse it after this.
  secret_value.getString(&begin, &end);
  WipeBytes(begin, static_cast<size_t>(end - begin));
  WipeBytes(req.body().data(), req.body().size());
  if (token_login) {
    call->host_task = [this, secret, client](HttpResponse* answer) {
      TokenLogin(secret.view(), client, answer);
    };
  } else {
    // The user name was not wiped from the parsed JSON and can still be read here. The task owns
    // its name, secret and address.
    call->host_task = [this, name = StringOf(*user), secret, client](HttpResponse* answer) {
      PasswordLogin(name, secret, client, answer);
    };
  }
  return Handled::kCallModule;
}

void Router::TokenLogin(std::string_view token, const boost::asio::ip::address& client,
                        HttpResponse* res) {
  const std::string address = ClientText(client);
  const std::string key = LoginThrottle::AddressKey(client);
  // The right token is never refused; only wrong ones are slowed.
  if (!IsAdminToken(token)) {
    // Asked before Failed, so a refused attempt is recorded in the trail but not reported to the
    // throttle as a new failure.
    if (throttle_->Refused(key)) {
      syslog(LOG_WARNING, "failed login from %s refused: too many failures", address.c_str());
      RecordLogin(kAdminTokenUser, address, kTooManyRequests, "too many failed logins");
      return SetError(kTooManyRequests, res);
    }
    throttle_->Failed(key);
    syslog(LOG_WARNING, "failed login from %s", address.c_str());
    RecordLogin(kAdminTokenUser, address, kNotAuthenticated, "wrong token");
    return SetError(kNotAuthenticated, res);
  }
  throttle_->Succeeded(key);
  syslog(LOG_INFO, "login from %s", address.c_str());
  RecordLogin(kAdminTokenUser, address, 0, "");
  StartSession({kAdminTokenUser, Role::kAdministrator}, res);
}

void Router::PasswordLogin(const std::string& user, const Secret& password,
                           const boost::asio::ip::address& client, HttpResponse* res) {
  const std::string address = ClientText(client);
  const std::string address_key = LoginThrottle::AddressKey(client);
  // A name that cannot exist, or any name when there is no password service, ends here without a
  // password check. The client gets the same kNotAuthenticated as for a wrong password.
  if (accounts_.passwords == nullptr || !IsPlausibleUserName(user)) {
    // The name as sent may be anything; the trail keeps a safe one.
    const std::string recorded = IsPlausibleUserName(user) ? user : "(invalid name)";
    if (throttle_->Refused(address_key)) {
      RecordLogin(recorded, address, kTooManyRequests, "too many failed logins");
      return SetError(kTooManyRequests, res);
    }
    syslog(LOG_WARNING, "failed login from %s: no such account", address.c_str());
    // Only the address is charged; no throttle key is made from such a name.
    throttle_->Failed(address_key);
    RecordLogin(recorded, address, kNotAuthenticated, "no such account");
    return SetError(kNotAuthenticated, res);
  }
  // The password is checked even while this user or address is throttled:
  // the right one always logs in; only wrong ones are refused (429) while
  // throttled, and then without counting.
  const PasswordVerdict verdict = accounts_.passwords->Check(user, password.view(), address);
  const std::string user_key = UserThrottleKey(user);
  // The verdict is tested first, so the throttle can hold back only a wrong password. Either key
  // is enough: one address trying many users is slowed, and so are many addresses trying one user.
  if (verdict == PasswordVerdict::kWrongPassword &&
      (throttle_->Refused(address_key) || throttle_->Refused(user_key))) {
    syslog(LOG_WARNING, "failed login of %s from %s: too many failures", user.c_str(),
           address.c_str());
    RecordLogin(user, address, kTooManyRequests, "too many failed logins");
    return SetError(kTooManyRequests, res);
  }
  // Stays kNone unless the password was accepted, so groups are looked up only for a user who has
  // proved the account.
  Role role = Role::kNone;
  if (verdict == PasswordVerdict::kAccepted) role = RoleOfUser(user, accounts_.groups);
  // Only a wrong password is charged, to the address and the user both. An accepted user without a
  // role, or another verdict, costs no attempt.
  if (verdict == PasswordVerdict::kWrongPassword) {
    throttle_->Failed(address_key);
    throttle_->AlsoFailed(user_key);
  }
  // The exact reason goes to the log and the audit trail; the client is told only
  // kNotAuthenticated.
  if (verdict != PasswordVerdict::kAccepted || role == Role::kNone) {
    const char* why = verdict != PasswordVerdict::kAccepted ? VerdictText(verdict)
                                                            : "in no group that gives a role";
    syslog(LOG_WARNING, "failed login of %s from %s: %s", user.c_str(), address.c_str(), why);
    RecordLogin(user, address, kNotAuthenticated, why);
    return SetError(kNotAuthenticated, res);
  }
  // Success is reported for the user's key alone. The address key may hold failures against other
  // names and is left as it is.
  throttle_->Succeeded(user_key);
  syslog(LOG_INFO, "login of %s (%s) from %s", user.c_str(), RoleName(role), address.c_str());
  RecordLogin(user, address, 0, RoleName(role));
  StartSession({user, role}, res);
}

// Both kinds of login end here. The CSRF token goes into the body for the page's script to send
// back in X-CSRF-Token, while the session id goes only into the cookie, which HttpOnly hides from
// scripts.
void Router::StartSession(const SessionOwner& owner, HttpResponse* res) {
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

Router::Handled Router::HandleLogout(const HttpRequest& req, const Credentials& credentials,
                                     const boost::asio::ip::address& client, HttpResponse* res,
                                     ModuleCall* call) {
  if (req.method() != http::verb::post) {
    SetError(kMethodNotAllowed, res);
    return Handled::kAnswered;
  }
  // Admit would let the admin token pass, but it has no session to end, so it is turned away
  // first.
  if (credentials.kind == Credentials::kBearer) {
    SetError(kNotAuthenticated, res);
    return Handled::kAnswered;
  }
  if (!Admit(credentials, res)) return Handled::kAnswered;
  // Past Admit only a session with its CSRF token is left. It is removed at once, before the task
  // that records the logout and writes the answer.
  sessions_->Remove(credentials.session_id);
  call->host_task = [this, user = credentials.owner.user, client](HttpResponse* answer) {
    if (accounts_.audit != nullptr) {
      ORVAAuditRecord record;
      record.kind = "logout";
      record.user = user;
      record.address = ClientText(client);
      accounts_.audit->Record(record);
    }
    SetSuccessAnswer(Json::Value(), answer);
    // Max-Age=0 makes the browser drop the cookie. The name and Path must be those StartSession
    // used, or the browser would keep the old one.
    answer->set(http::field::set_cookie,
                std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  };
  return Handled::kCallModule;
}

void Router::HandleSession(const HttpRequest& req, const Credentials& credentials,
                           HttpResponse* res) {
  if (req.method() != http::verb::get) return SetError(kMethodNotAllowed, res);
  // Asks for a session cookie in particular: the admin token is refused too, as it has no CSRF
  // token to return.
  if (credentials.kind != Credentials::kSession) return SetError(kNotAuthenticated, res);
  Json::Value data(Json::objectValue);
  data["csrf"] = credentials.csrf;
  data["user"] = credentials.owner.user;
  data["role"] = RoleName(credentials.owner.role);
  SetSuccessAnswer(data, res);
}

void Router::HandleStatic(const HttpRequest& req, std::string_view path, HttpResponse* res) {
  const bool head = req.method() == http::verb::head;
  // HEAD takes the same path as GET, with the file read as well, and differs only in sending no
  // body.
  if (!head && req.method() != http::verb::get) return SetError(kMethodNotAllowed, res);
  std::string body;
  const char* content_type = nullptr;
  if (!files_->Read(path, &body, &content_type)) {
    res->result(http::status::not_found);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->body() = head ? std::string() : std::string("not found\n");
    res->prepare_payload();
    return;
  }
  res->result(http::status::ok);
  res->set(http::field::content_type, content_type);
  // Pages may load scripts, styles and data only from this host, and inline scripts do not run.
  res->set("Content-Security-Policy", "default-src 'self'");
  res->set("X-Content-Type-Options", "nosniff");
  res->set("X-Frame-Options", "DENY");
  res->set("Referrer-Policy", "no-referrer");
  // The start page is not to be cached, so a browser fetches it afresh each time; other files get
  // no such header.
  if (path == "/" || path == "/index.html") res->set(http::field::cache_control, "no-store");
  // Taken before the body is moved away. The length is set by hand so that HEAD announces the size
  // GET would send; deriving it from the empty body would give 0.
  const size_t size = body.size();
  if (!head) res->body() = std::move(body);
  res->content_length(size);
}

}  // namespace orva_host
