// GET|POST /api of an admitted caller: decodes the call's parameters (the
// query, and a JSON or form body), finds its method among the host's own API
// and the modules' rows, and checks it: a method that changes state needs
// POST and an administrator. A viewer's such call is refused (403,
// kNotPermitted) before any module sees it, and recorded. The call itself is
// left to the worker pool; a state-changing one goes to the audit trail
// with the API's settings before and after.
//
// Thread-safe: one dispatcher serves every connection of every thread.
#ifndef ORVA_HOST_API_DISPATCHER_H_
#define ORVA_HOST_API_DISPATCHER_H_

#include <boost/asio/ip/address.hpp>

#include "host/api/authenticator.h"
#include "host/api/host_api.h"
#include "host/api/module_caller.h"
#include "host/api/module_registry.h"
#include "host/api/session_grants.h"
#include "host/changes/audit_trail.h"
#include "host/changes/change_audit_recorder.h"
#include "host/changes/change_transactions.h"
#include "host/metrics/host_counters.h"
#include "host/wire/http_answers.h"

namespace orva_host {

class ApiDispatcher {
 public:
  // All pointers must outlive the dispatcher. Without `audit` nothing is
  // recorded; without `changes` state-changing calls run bare (no snapshot,
  // no confirmation window).
  // With `grants`, a session's account is checked again before each call
  // that changes state and when its check is due (Credentials::recheck_due).
  // Without `counters` refusals are not counted.
  ApiDispatcher(const ModuleRegistry* registry, const HostApi* host_api, AuditTrail* audit,
                ChangeTransactions* changes, HostCounters* counters = nullptr,
                const SessionGrants* grants = nullptr);

  // Answers `req` in `*res`, or fills `*work` with the checked call. Never
  // calls a module.
  Handled Handle(const HttpRequest& req, const Credentials& credentials,
                 const boost::asio::ip::address& client, HttpResponse* res,
                 BlockingWork* work) const;

 private:
  const ModuleRegistry* const registry_;
  const HostApi* const host_api_;
  const ChangeAuditRecorder change_audit_;
  ChangeTransactions* const changes_;
  HostCounters* const counters_;
  const SessionGrants* const grants_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_API_DISPATCHER_H_
