// What the router asks of the host's transactions around state-changing
// calls (implemented by ChangeGuard, change_guard.h). Implementations are
// thread-safe.
#ifndef ORVA_HOST_CHANGE_GATE_H_
#define ORVA_HOST_CHANGE_GATE_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/config/host_errors.h"

namespace orva_host {

// A state-changing call as the host saw it: what it changes.
struct ChangeCall {
  std::string api;
  int32_t version = 0;
  std::string method;
  Json::Value params;  // the module's parameters (host parameters removed)
};

// How a module call ended: success, or the error code of its answer (the
// host's kInternalError when it threw or gave no single answer).
struct CallAnswer {
  bool success = false;
  int32_t code = 0;
};

struct ChangeResult {
  // The call was not made: another change is pending (kChangePending), or
  // the state before it could not be saved (kCannotSaveState). With
  // restore_tried: the call succeeded but its change was undone, because it
  // could not be recorded (kCannotSaveState) or SSH stopped answering
  // (kSshNotAnswering).
  std::optional<HostError> refused;
  bool restore_tried = false;  // the call failed and its change was undone ...
  bool restored = false;       // ... completely
  Json::Value pending;         // the pending change, as Pending() shows it, when one was left
};

class ChangeGate {
 public:
  virtual ~ChangeGate() = default;

  // Whether `seconds` is an allowed confirmation window.
  virtual bool ValidWindow(int64_t seconds) const = 0;

  // Runs `call` (the module's handler) inside a transaction; `window_seconds`
  // is 0 for none, else a ValidWindow().
  virtual ChangeResult Apply(const ChangeCall& change, int window_seconds,
                             const std::function<CallAnswer()>& call) = 0;

  // ORVA.Host "confirm" and "revert", for the pending change (`id` empty or
  // its id). False with *error set when there is none to act on or the
  // platform failed; *data is the answer's data otherwise.
  virtual bool Confirm(const std::string& id, Json::Value* data, HostError* error) = 0;
  virtual bool Revert(const std::string& id, Json::Value* data, HostError* error) = 0;

  // ORVA.Host "pending".
  virtual Json::Value Pending() = 0;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_GATE_H_
