/*
 * Turns one HTTP request into either an immediate answer or a piece of deferred work. Handle
 * decodes the parameters, looks the method up in the host's own API or the module registry, and
 * then applies the checks on HTTP verb, confirmation window and role in that order. What passes is
 * packed as a HostTask, a HostChange or a ModuleCall, depending on who owns the method and whether
 * it changes state. The deferred work keeps pointers into the dispatcher, which must therefore
 * outlive it.
 */
#include "host/api/api_dispatcher.h"

#include <array>
#include <boost/beast/http/verb.hpp>
#include <string>

#include "host/wire/address_text.h"
#include "host/wire/header_text.h"
#include "host/wire/request_params.h"

namespace orva_host {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kConfirmWindowParam = "confirm_window";

// The parameters the dispatcher reads itself, never passed to a method.
enum CallSlot { kApiSlot, kVersionSlot, kMethodSlot, kConfirmWindowSlot, kCallSlots };
using CallSlots = std::array<ParamSlot, kCallSlots>;

// The call's parameters, query and body, into `*params` and `*slots`; false
// when malformed.
bool DecodeParams(const HttpRequest& req, Json::Value* params, CallSlots* slots) {
  // The query and the body fill the same params and slots, so a call may split its parameters
  // between them, such as the api in the query and the rest in JSON.
  const std::string_view target = ToView(req.target());
  const size_t question = target.find('?');
  if (question != std::string_view::npos &&
      !DecodeFormParams(target.substr(question + 1), params, slots->data(), slots->size())) {
    return false;
  }
  // A body counts only with POST; one sent with another verb is ignored, and an empty one needs no
  // media type.
  if (req.method() != http::verb::post || req.body().empty()) return true;
  if (IsMediaType(req, "application/json")) {
    return DecodeJsonObjectParams(req.body(), params, slots->data(), slots->size());
  }
  if (IsMediaType(req, "application/x-www-form-urlencoded")) {
    return DecodeFormParams(req.body(), params, slots->data(), slots->size());
  }
  return false;
}

// The default stands for an unknown method; the caller has already ruled out kFound.
HostError LookupError(ModuleRegistry::Lookup lookup) {
  switch (lookup) {
    case ModuleRegistry::Lookup::kNoSuchApi:
      return kNoSuchApi;
    case ModuleRegistry::Lookup::kNoSuchVersion:
      return kNoSuchVersion;
    default:
      return kNoSuchMethod;
  }
}

}  // namespace

ApiDispatcher::ApiDispatcher(const ModuleRegistry* registry, const HostApi* host_api,
                             AuditTrail* audit, ChangeTransactions* changes, HostCounters* counters,
                             const SessionGrants* grants)
    : registry_(registry),
      host_api_(host_api),
      change_audit_([registry](const std::string& api) { return registry->ReadSettings(api); },
                    audit),
      changes_(changes),
      counters_(counters),
      grants_(grants) {}

Handled ApiDispatcher::Handle(const HttpRequest& req, const Credentials& credentials,
                              const boost::asio::ip::address& client, HttpResponse* res,
                              BlockingWork* work) const {
  // Refused before the call reaches a method: counted by code alone, since
  // the names a client sent must not become labels.
  const auto refuse = [this, res](HostError error) {
    if (counters_ != nullptr) counters_->CountRefusedRequest(error);
    SetErrorAnswer(error, res);
    return Handled::kAnswered;
  };
  Json::Value params(Json::objectValue);
  // The order must match the CallSlot enumerators, which index this array.
  CallSlots slots = {ParamSlot("api"), ParamSlot("version"), ParamSlot("method"),
                     ParamSlot(kConfirmWindowParam)};
  if (!DecodeParams(req, &params, &slots)) return refuse(kBadRequest);

  const ParamSlot& api = slots[kApiSlot];
  const ParamSlot& version = slots[kVersionSlot];
  const ParamSlot& method = slots[kMethodSlot];
  if (!api.given || !api.value.isString() || !version.given || !version.value.isInt() ||
      !method.given || !method.value.isString()) {
    return refuse(kBadRequest);
  }
  AuditedCall names;
  names.api = StringOf(api.value);
  names.version = version.value.asInt();
  names.method = StringOf(method.value);

  const ModuleRegistry::Method* module_method = nullptr;
  const HostMethod* host_method = nullptr;
  // A successful lookup sets just one of the two method pointers, and the code below tells host
  // calls from module calls by which one is not null.
  const ModuleRegistry::Lookup lookup =
      names.api == ModuleRegistry::kHostApi
          ? host_api_->Find(names.version, names.method, &host_method)
          : registry_->Find(names.api, names.version, names.method, &module_method);
  if (lookup != ModuleRegistry::Lookup::kFound) return refuse(LookupError(lookup));
  const bool changes_state =
      host_method != nullptr ? host_method->changes_state : module_method->changes_state;
  // Checked before the role, so a viewer's GET of a changing method is answered with
  // kMethodNotAllowed and leaves no audit record.
  if (changes_state && req.method() != http::verb::post) return refuse(kMethodNotAllowed);

  // A host parameter of module changes: the change waits that long for a
  // confirmation.
  int confirm_window = 0;
  if (const ParamSlot& window = slots[kConfirmWindowSlot]; window.given) {
    // A window makes sense only for a module's state-changing call with change transactions
    // present; anywhere else the parameter is refused, not ignored, so a client never believes in
    // a revert that will not come.
    if (!changes_state || host_method != nullptr || changes_ == nullptr || !window.value.isInt() ||
        !changes_->ValidWindow(window.value.asInt64())) {
      return refuse(kBadRequest);
    }
    confirm_window = window.value.asInt();
  }
  names.address = AddressText(client);
  // Reads leave the user empty; only changes carry a name.
  if (changes_state) names.user = credentials.owner.user;

  const bool for_administrators =
      changes_state || (module_method != nullptr && module_method->administrators_only);
  // A refused read of an administrators-only module method is answered here, without an audit
  // record. Host methods that only read are open to every role.
  if (for_administrators && !changes_state && credentials.owner.role != Role::kAdministrator) {
    return refuse(kNotPermitted);
  }
  if (changes_state && credentials.owner.role != Role::kAdministrator) {
    *work = HostTask([this, names = std::move(names), params](HttpResponse* answer) {
      change_audit_.Refused(names, params, kNotPermitted, "role may not change settings");
      SetErrorAnswer(kNotPermitted, answer);
    });
    return Handled::kDeferred;
  }
  // A session's account may have lost its grant since it was last looked at.
  std::function<bool(HttpResponse*)> precheck;
  // Changes are checked each time, reads only when the recheck is due. An empty precheck means
  // that nothing has to be asked, and the code below tests for that.
  if (grants_ != nullptr && credentials.kind == Credentials::kSession &&
      (changes_state || credentials.recheck_due)) {
    precheck = grants_->CheckBeforeCall(credentials.session_id, credentials.owner, names.address,
                                        changes_state);
  }
  if (host_method != nullptr) {
    const ChangeCaller caller{names.user, names.address};
    // With a precheck pending, even a method that does not block is deferred, since the check has
    // to run first.
    if (!host_method->may_block && !precheck) {
      host_api_->Call(*host_method, params, caller, res);
      return Handled::kAnswered;
    }
    if (!changes_state) {
      *work = HostTask([this, host_method, params, caller, precheck](HttpResponse* answer) {
        if (precheck && !precheck(answer)) return;
        host_api_->Call(*host_method, params, caller, answer);
      });
      return Handled::kDeferred;
    }
    // Confirming or reverting a change is the change journal's, on the
    // writer queue like any change, with the settings of the pending
    // change's API around it and that change's parameters in its rows.
    if (changes_ != nullptr && (host_method->name == std::string_view("confirm") ||
                                host_method->name == std::string_view("revert"))) {
      *work = HostChange{[this, host_method, params, caller, precheck](HttpResponse* answer) {
        // A failed precheck ends the task; the answer is then the one the precheck was given to
        // fill.
        if (precheck && !precheck(answer)) return;
        host_api_->Call(*host_method, params, caller, answer);
      }};
      return Handled::kDeferred;
    }
    // Another change of the host's own is recorded around the call.
    *work = HostTask([this, host_method, names = std::move(names), params, caller,
                      precheck](HttpResponse* answer) {
      // Runs before the recorder, so a call stopped here never reaches change_audit_.Run.
      if (precheck && !precheck(answer)) return;
      change_audit_.Run(names, params,
                        [&] { return host_api_->Call(*host_method, params, caller, answer); });
    });
    return Handled::kDeferred;
  }
  *work = ModuleCall{module_method, std::move(names), std::move(params),  &change_audit_,
                     changes_,      confirm_window,   std::move(precheck)};
  return Handled::kDeferred;
}

}  // namespace orva_host
