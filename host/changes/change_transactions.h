// What the router asks of the host's transactions around state-changing
// calls (implemented by ChangeJournal, change_journal.h). Implementations
// are thread-safe.
#ifndef ORVA_HOST_CHANGE_TRANSACTIONS_H_
#define ORVA_HOST_CHANGE_TRANSACTIONS_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/config/host_errors.h"

namespace orva_host {

// Who asks, from where: recorded in the audit rows of what they do.
struct ChangeCaller {
  std::string user;
  std::string address;
};

// A state-changing call as the host saw it: what it changes.
struct ChangeCall {
  std::string api;
  int32_t version = 0;
  std::string method;
  Json::Value params;  // the module's parameters (host parameters and secrets removed)
  ChangeCaller caller;
};

// How a module call ended: success, or the error code of its answer (the
// host's kInternalError when it threw or gave no single answer).
struct CallAnswer {
  bool success = false;
  int32_t code = 0;
};

struct ChangeResult {
  // The host answers this error instead of the module's answer. Without
  // restore_tried the module was never called: another change is pending
  // (kChangePending), changes are stopped (kChangesStopped), no audit row
  // could be written (kCannotAudit) or the state before could not be saved
  // (kCannotSaveState). With restore_tried the module succeeded but its
  // change was undone: the machine did not run it (kSshNotAnswering,
  // kNotEffective, with failed_check), or it could not be recorded
  // (kCannotSaveState, kCannotAudit).
  std::optional<HostError> host_error;
  bool restore_tried = false;  // the change was undone ...
  bool restored = false;       // ... completely
  bool kept = false;           // the call failed and on_error = keep left its change
  std::string failed_check;    // the check of the machine that failed
  Json::Value pending;         // the pending change, as Pending() shows it, when one was left
};

class ChangeTransactions {
 public:
  virtual ~ChangeTransactions() = default;

  // Whether `seconds` is an allowed confirmation window.
  virtual bool ValidWindow(int64_t seconds) const = 0;

  // Runs `call` (the module's handler) inside a transaction; `window_seconds`
  // is 0 for none, else a ValidWindow(). The caller holds the API's lock
  // exclusively.
  virtual ChangeResult Apply(const ChangeCall& change, int window_seconds,
                             const std::function<CallAnswer()>& call) = 0;

  // ORVA.Host "confirm" and "revert", for the pending change (`id` empty or
  // its id), or for a change whose undo failed (confirm keeps it as it is,
  // revert tries the undo again at once). False with *error set when there
  // is none to act on or the platform failed; *data is the answer's data
  // otherwise.
  virtual bool Confirm(const std::string& id, const ChangeCaller& caller, Json::Value* data,
                       HostError* error) = 0;
  virtual bool Revert(const std::string& id, const ChangeCaller& caller, Json::Value* data,
                      HostError* error) = 0;

  // ORVA.Host "pending". Never waits for a change in progress.
  virtual Json::Value Pending() = 0;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_TRANSACTIONS_H_
