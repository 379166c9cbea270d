// The parameters of "set" and their JSON types. Only types are checked here;
// SetData() judges the values it uses.
#include "module/TerminalLog.h"
#include "module/TerminalServiceHandler.h"

namespace {

// The JSON type test of one typed check.
bool IsInteger(const Json::Value& value) { return value.isInt(); }
bool IsBoolean(const Json::Value& value) { return value.isBool(); }

// The two typed checks differ only in their type test.
bool CheckTypedParam(ORVA::APIRequest* request, TerminalServiceHandler* handler,
                     const std::string& name, bool required, bool (*has_type)(const Json::Value&)) {
  if (!request->HasParam(name)) {
    if (!required) return true;
    TERMINAL_LOG_ERR("%s:%d cannot get the paramter: %s", name.c_str());
    handler->SetError(TERMINAL_ERR_BAD_PARAM);
    return false;
  }
  if (!has_type(request->GetParam(name, Json::Value()))) {
    TERMINAL_LOG_ERR("%s:%d wrong the paramter: %s", name.c_str());
    handler->SetError(TERMINAL_ERR_BAD_PARAM);
    return false;
  }
  return true;
}

}  // namespace

bool TerminalServiceHandler::CHECK_PARAM_INTEGER(std::string name, bool required) {
  return CheckTypedParam(request, this, name, required, IsInteger);
}

bool TerminalServiceHandler::CHECK_PARAM_BOOL(std::string name, bool required) {
  return CheckTypedParam(request, this, name, required, IsBoolean);
}

bool TerminalServiceHandler::CheckParam(int version) {
  if (!CHECK_PARAM_BOOL("enable_ssh", false)) return false;
  if (!CHECK_PARAM_BOOL("enable_telnet", false)) return false;
  if (version == 2) {
    if (!CHECK_PARAM_INTEGER("ssh_port", false)) return false;
    if (!CHECK_PARAM_BOOL("ssh_hw_acc_cipher_only", false)) return false;
  }
  return true;
}
