// Records a call that changes state in the audit trail: who made it, from
// where, its parameters (secrets hidden), its answer's code, and the API's
// settings, as its "get" answers them, before and after. Where a change
// journal runs (change_journal.h), it writes the rows of changes itself.
#ifndef ORVA_HOST_CHANGE_AUDIT_RECORDER_H_
#define ORVA_HOST_CHANGE_AUDIT_RECORDER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host/changes/audit_trail.h"

namespace orva_host {

// Who calls what.
struct AuditedCall {
  std::string user;     // for a change
  std::string address;  // the client's
  std::string api;
  int32_t version = 0;
  std::string method;
  // The API whose settings are read around the call when it is not `api`:
  // keeping or undoing a pending change is about the pending change's API.
  std::string settings_api;
};

// The compact JSON text of an API's settings as its "get" answers them, or
// "" when it has none; called under the API's exclusive lock.
using SettingsReader = std::function<std::string(const std::string& api)>;

// Thread-safe; the trail must outlive it, and `read_settings` must be
// callable from any thread. With a null trail nothing is read or recorded.
class ChangeAuditRecorder {
 public:
  ChangeAuditRecorder(SettingsReader read_settings, AuditTrail* trail);

  // Reads the settings, runs `call_module` (which makes the call and
  // returns its answer's code, 0 for success), reads the settings again and
  // records the row. The caller holds the API's lock exclusively, so that
  // the two reads see this call's change and no other.
  void Run(const AuditedCall& call, const Json::Value& params,
           const std::function<int32_t()>& call_module) const;

  // Records a call refused with `code` before any module saw it, as a row
  // of kind "refused" (the trail prunes those apart from the changes).
  void Refused(const AuditedCall& call, const Json::Value& params, int32_t code,
               const char* why) const;

 private:
  const SettingsReader read_settings_;
  AuditTrail* const trail_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_AUDIT_RECORDER_H_
