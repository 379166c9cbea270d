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
  record.params = AuditParamsText(params);
  record.code = code;
  return record;
}

}  // namespace

ChangeAuditRecorder::ChangeAuditRecorder(const ModuleRegistry* registry, AuditTrail* trail)
    : registry_(registry), trail_(trail) {}

std::string ChangeAuditRecorder::ReadSettings(const std::string& api) const {
  const ModuleRegistry::Method* reader = registry_->FindReader(api);
  if (reader == nullptr) return std::string();
  ORVA::APIRequest request{Json::Value(Json::objectValue)};
  ORVA::APIResponse response;
  try {
    reader->handler(&request, &response);
  } catch (...) {
    return std::string();
  }
  if (response.AnswerCount() != 1 || !response.Succeeded()) return std::string();
  std::string text;
  AppendJson(response.Data(), &text);
  return text;
}

void ChangeAuditRecorder::Run(const AuditedCall& call, const Json::Value& params,
                      const std::function<int32_t()>& call_module) const {
  if (trail_ == nullptr) {
    call_module();
    return;
  }
  // Copied first: the module may take the parameters apart.
  ORVAAuditRecord record = RecordOf(call, params, 0);
  record.before = ReadSettings(call.api);
  record.code = call_module();
  record.after = ReadSettings(call.api);
  trail_->Record(record);
}

void ChangeAuditRecorder::Refused(const AuditedCall& call, const Json::Value& params, int32_t code,
                          const char* why) const {
  if (trail_ == nullptr) return;
  ORVAAuditRecord record = RecordOf(call, params, code);
  record.detail = why;
  trail_->Record(record);
}

}  // namespace orva_host
