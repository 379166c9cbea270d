/*
 * Wraps a state-changing call in an audit row. Run fills the row's fixed parts, reads the
 * settings, makes the call, then adds the code and the settings after it and appends the row;
 * Refused writes a row for a call that never ran, without reading settings. A null trail turns the
 * recording off, but Run still makes the call.
 */
#include "host/changes/change_audit_recorder.h"

#include "host/wire/json_text.h"

namespace orva_host {
namespace {

ORVAAuditRecord RecordOf(const AuditedCall& call, const Json::Value& params, int32_t code) {
  ORVAAuditRecord record;
  record.kind = "change";
  record.user = call.user;
  record.address = call.address;
  record.api = call.api;
  record.version = call.version;
  record.method = call.method;
  record.params = AuditParamsText(call.api, params);
  record.code = code;
  return record;
}

}  // namespace

ChangeAuditRecorder::ChangeAuditRecorder(SettingsReader read_settings, AuditTrail* trail)
    : read_settings_(std::move(read_settings)), trail_(trail) {}

void ChangeAuditRecorder::Run(const AuditedCall& call, const Json::Value& params,
                      const std::function<int32_t()>& call_module) const {
  if (trail_ == nullptr) {
    call_module();
    return;
  }
  // Copied first: the module may take the parameters apart.
  ORVAAuditRecord record = RecordOf(call, params, 0);
  // A reference into `call`, not a copy: `call` must stay unchanged until the second read, so that
  // both reads ask about the same API.
  const std::string& settings_api = call.settings_api.empty() ? call.api : call.settings_api;
  record.before = read_settings_(settings_api);
  record.code = call_module();
  record.after = read_settings_(settings_api);
  trail_->Record(record);
}

void ChangeAuditRecorder::Refused(const AuditedCall& call, const Json::Value& params, int32_t code,
                          const char* why) const {
  if (trail_ == nullptr) return;
  ORVAAuditRecord record = RecordOf(call, params, code);
  // A refusal, pruned with the refused logins: a flood of refused calls
  // never pushes out a change.
  record.kind = "refused";
  record.detail = why;
  trail_->Record(record);
}

}  // namespace orva_host
