/*
 * Serves the host's own methods from one static table. Find looks a method up and hands out a
 * pointer into that table, and Call runs the row's handler and counts its answer code in the
 * metrics slot with the same index. The constructor merges the registry's rows with the table's
 * into one sorted list, which "list" then returns unchanged. The handlers fill the response and
 * return its code, 0 on success; confirm and revert share ActOnPending and differ only in the
 * member function passed to it.
 */
#include "host/api/host_api.h"

#include <syslog.h>

#include <set>
#include <string>
#include <tuple>

#include "host/api/platform_status.h"
#include "host/wire/request_params.h"
#include "platform/orva_services.h"

namespace orva_host {

// Built once on first use and not changed afterwards, so the row pointers that Find gives out stay
// valid and the indexes match metrics_.
const std::vector<HostMethod>& HostApi::Methods() {
  // name, changes state, may block, handler
  static const std::vector<HostMethod> methods = {
      {"list", false, false, &HostApi::List},
      // The pending record, read behind a short lock: never waits for a
      // change in progress.
      {"pending", false, false, &HostApi::Pending},
      {"confirm", true, true, &HostApi::Confirm},
      {"revert", true, true, &HostApi::Revert},
      {"end_sessions", true, true, &HostApi::EndSessions},
      // The platform answers from its live model, without waiting.
      {"status", false, false, &HostApi::Status},
  };
  return methods;
}

HostApi::HostApi(const ModuleRegistry* registry, ChangeTransactions* changes, SessionStore* sessions)
    : changes_(changes),
      sessions_(sessions),
      list_(Json::arrayValue),
      metrics_(std::make_unique<CallMetrics[]>(Methods().size())) {
  // The set drops equal rows and sorts by api, then version, then method: ORVA.Core.Terminal comes
  // before ORVA.Host whatever order the modules were added in.
  std::set<std::tuple<std::string, int32_t, std::string>> rows;
  for (const Json::Value& row : registry->List()) {
    rows.emplace(row["api"].asString(), row["version"].asInt(), row["method"].asString());
  }
  for (const HostMethod& method : Methods()) {
    rows.emplace(ModuleRegistry::kHostApi, kVersion, method.name);
    syslog(LOG_INFO, "serving %s version %d method %s", ModuleRegistry::kHostApi, kVersion,
           method.name);
  }
  for (const auto& [api, version, method] : rows) {
    Json::Value row(Json::objectValue);
    row["api"] = api;
    row["version"] = version;
    row["method"] = method;
    list_.append(std::move(row));
  }
}

ModuleRegistry::Lookup HostApi::Find(int32_t version, std::string_view method,
                                     const HostMethod** found) const {
  // The version is compared before the name, so even an existing method asked for with version 2
  // gives kNoSuchVersion. The found pointer is written only on kFound.
  if (version != kVersion) return ModuleRegistry::Lookup::kNoSuchVersion;
  for (const HostMethod& row : Methods()) {
    if (method == row.name) {
      *found = &row;
      return ModuleRegistry::Lookup::kFound;
    }
  }
  return ModuleRegistry::Lookup::kNoSuchMethod;
}

int32_t HostApi::Call(const HostMethod& method, const Json::Value& params,
                      const ChangeCaller& caller, HttpResponse* res) const {
  const int32_t code = (this->*method.handler)(params, caller, res);
  // The row's address gives its index: the third row, confirm, counts in metrics_[2]. The method
  // must therefore be the table's own element; a copy of it would yield a meaningless index.
  metrics_[static_cast<size_t>(&method - Methods().data())].answers.Count(code);
  return code;
}

void HostApi::ForEachMethod(
    const std::function<void(const HostMethod&, const CallMetrics&)>& visit) const {
  for (size_t i = 0; i < Methods().size(); ++i) visit(Methods()[i], metrics_[i]);
}

int32_t HostApi::List(const Json::Value&, const ChangeCaller&, HttpResponse* res) const {
  SetSuccessAnswer(list_, res);
  return 0;
}

int32_t HostApi::Pending(const Json::Value&, const ChangeCaller&, HttpResponse* res) const {
  // Without change transactions this is an error answer, not an empty success.
  if (changes_ == nullptr) {
    SetErrorAnswer(kNoPendingChange, res);
    return kNoPendingChange;
  }
  SetSuccessAnswer(changes_->Pending(), res);
  return 0;
}

int32_t HostApi::Status(const Json::Value&, const ChangeCaller&, HttpResponse* res) const {
  ORVAPlatformStatus status;
  if (ORVAPlatformStatusGet(&status) != 0) {
    syslog(LOG_ERR, "cannot read the platform's status (platform error 0x%04X)",
           static_cast<unsigned>(OLIBCErrGet()));
    SetErrorAnswer(kInternalError, res);
    return kInternalError;
  }
  SetSuccessAnswer(PlatformStatusJson(status), res);
  return 0;
}

int32_t HostApi::Confirm(const Json::Value& params, const ChangeCaller& caller,
                         HttpResponse* res) const {
  return ActOnPending(params, caller, res, &ChangeTransactions::Confirm);
}

int32_t HostApi::Revert(const Json::Value& params, const ChangeCaller& caller,
                        HttpResponse* res) const {
  return ActOnPending(params, caller, res, &ChangeTransactions::Revert);
}

int32_t HostApi::EndSessions(const Json::Value& params, const ChangeCaller&,
                             HttpResponse* res) const {
  const Json::Value* user = FindMember(params, "user");
  // A missing, non-string or empty name is refused. Ending nothing is not an error: without a
  // session store the answer is a success with a count of 0.
  if (user == nullptr || !user->isString() || user->asString().empty()) {
    SetErrorAnswer(kBadRequest, res);
    return kBadRequest;
  }
  const size_t ended = sessions_ != nullptr ? sessions_->RemoveUser(user->asString()) : 0;
  syslog(LOG_INFO, "sessions of %s ended on request (%zu)", user->asString().c_str(), ended);
  Json::Value data(Json::objectValue);
  // The cast names one of the integer types Json::Value can be built from; a plain size_t can be
  // ambiguous between them.
  data["ended"] = static_cast<Json::UInt64>(ended);
  SetSuccessAnswer(data, res);
  return 0;
}

int32_t HostApi::ActOnPending(const Json::Value& params, const ChangeCaller& caller,
                              HttpResponse* res, Act act) const {
  const auto fail = [res](HostError error) {
    SetErrorAnswer(error, res);
    return error;
  };
  if (changes_ == nullptr) return fail(kNoPendingChange);
  const Json::Value* id = FindMember(params, "id");
  if (id != nullptr && !id->isString()) return fail(kBadRequest);
  // An absent id is passed on as an empty string.
  const std::string wanted = id != nullptr ? id->asString() : std::string();
  Json::Value data;
  // Starts as kInternalError, so an act that fails without setting an error still gets an error
  // answer.
  HostError error = kInternalError;
  if (!(changes_->*act)(wanted, caller, &data, &error)) return fail(error);
  SetSuccessAnswer(data, res);
  return 0;
}

}  // namespace orva_host
