// The host's own API, "ORVA.Host" version 1: a table of methods served in
// the process, beside the modules' rows.
//
//   "list"     the (api, version, method) rows served, the host's included
//   "pending"  the change waiting for a confirmation, if any
//   "confirm"  keeps the pending change ({"id": ...} optional)
//   "revert"   undoes the pending change ({"id": ...} optional)
//   "status"   the platform's live model: ports, units, firewall, drift
//   "end_sessions"  ends every session of {"user": ...} at once (the admin
//              token's are "admin token"): {"ended": <how many>}
//
// Each row declares whether its method changes state (then POST only, an
// administrator's, recorded in the audit trail) and whether it may block
// (then it runs on the worker pool). A new method is one row in
// host_api.cpp.
//
// Thread-safe; read-only after construction.
#ifndef ORVA_HOST_HOST_API_H_
#define ORVA_HOST_HOST_API_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module_registry.h"
#include "host/auth/session_store.h"
#include "host/changes/change_transactions.h"
#include "host/wire/http_answers.h"

namespace orva_host {

class HostApi;

// One method of the host's API.
struct HostMethod {
  const char* name;
  bool changes_state;
  bool may_block;  // false: answered on the I/O thread
  // Answers in `*res`; returns the answer's code, 0 on success. `caller` is
  // who asks a change (recorded in the rows of the change journal).
  int32_t (HostApi::*handler)(const Json::Value& params, const ChangeCaller& caller,
                              HttpResponse* res) const;
};

class HostApi {
 public:
  static constexpr int32_t kVersion = 1;

  // `registry` (loaded and finished) and `changes` must outlive the API;
  // without `changes` there is never a pending change.
  // Without `sessions` there are no sessions to end.
  HostApi(const ModuleRegistry* registry, ChangeTransactions* changes, SessionStore* sessions = nullptr);

  // The row of `method` of `version`; kFound with `*found` set, else why not.
  ModuleRegistry::Lookup Find(int32_t version, std::string_view method,
                              const HostMethod** found) const;

  // Runs `method` (a row of this API) with `params` for `caller`; its
  // answer's code, also counted in the row's metrics.
  int32_t Call(const HostMethod& method, const Json::Value& params, const ChangeCaller& caller,
               HttpResponse* res) const;

  // Calls `visit` for every row with its metrics, in the table's order.
  void ForEachMethod(const std::function<void(const HostMethod&, const CallMetrics&)>& visit) const;

 private:
  using Act = bool (ChangeTransactions::*)(const std::string&, const ChangeCaller&, Json::Value*,
                                           HostError*);
  int32_t List(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res) const;
  int32_t Pending(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res) const;
  int32_t Confirm(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res) const;
  int32_t Revert(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res) const;
  int32_t Status(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res) const;
  int32_t EndSessions(const Json::Value& params, const ChangeCaller& caller,
                      HttpResponse* res) const;
  // "confirm" and "revert": `act` on the pending change named by the
  // optional "id" of `params`.
  int32_t ActOnPending(const Json::Value& params, const ChangeCaller& caller, HttpResponse* res,
                       Act act) const;

  static const std::vector<HostMethod>& Methods();

  ChangeTransactions* const changes_;
  SessionStore* const sessions_;
  Json::Value list_;  // every row served, modules' and the host's, sorted
  const std::unique_ptr<CallMetrics[]> metrics_;  // one per row of Methods()
};

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_API_H_
