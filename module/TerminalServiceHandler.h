// The per-request handler of the API "ORVA.Core.Terminal": it serves one
// "get" or "set" request of version 1 or 2 into the host's response.
//
// Lifetime: an entry function constructs one on its stack for each request,
// calls Get() or Set() once and destroys it. The handler only points to the
// host's request and response; it owns nothing and never keeps them.
//
// Thread-safety: a handler is used by the one thread that called the entry
// function. Handlers of concurrent requests share nothing.
//
// Failures: the failing step writes one line to the system log (LOG_ERR),
// records its code with SetError() and returns failure; Get()/Set() then
// answer the first code recorded. The handler throws nothing itself and
// catches nothing: an exception from the request or the JSON library passes
// out unchanged.
#ifndef ORVA_MODULE_TERMINALSERVICEHANDLER_H_
#define ORVA_MODULE_TERMINALSERVICEHANDLER_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "platform/orva_api.h"

// The error codes the module answers.
constexpr int32_t TERMINAL_ERR_GENERIC = 2401;        // a platform operation failed
constexpr int32_t TERMINAL_ERR_BAD_PARAM = 2402;      // a parameter of the wrong type or value
constexpr int32_t TERMINAL_ERR_PORT_CONFLICT = 2403;  // the SSH port is used by another service

// System event-log events, written for each telnet switch.
constexpr int32_t TERMINAL_EVT_TELNET_ENABLED = 0x11B00100;
constexpr int32_t TERMINAL_EVT_TELNET_DISABLED = 0x11B00101;
constexpr int32_t TERMINAL_EVT_TELNET_ENABLE_FAILED = 0x11B00106;
constexpr int32_t TERMINAL_EVT_TELNET_DISABLE_FAILED = 0x11B00107;

class TerminalServiceHandler {
 public:
  // Neither pointer is owned; both must outlive the handler.
  TerminalServiceHandler(ORVA::APIRequest* request, ORVA::APIResponse* response);
  TerminalServiceHandler(const TerminalServiceHandler&) = delete;
  TerminalServiceHandler& operator=(const TerminalServiceHandler&) = delete;

  // Records `code` unless a code is already recorded: the first one wins.
  void SetError(int code);
  // Answers the response's SetError() with the recorded code and null data;
  // with 2401, after logging "There is no error setup", when none was
  // recorded.
  void ReportError();

  // Serve one request of `version` (1 or 2): exactly one SetSuccess() or
  // SetError() on the response, unless an exception passes out.
  void Get(int version);
  void Set(int version);

  // Fills `out` with the current terminal settings: "enable_ssh" and
  // "enable_telnet"; version 2 adds "ssh_port" (unsigned),
  // "ssh_hw_acc_cipher_support", "ssh_hw_acc_cipher_list" (always "") and
  // "ssh_hw_acc_cipher_only". False, with 2401 recorded and no version-2
  // member set, when the SSH daemon configuration cannot be read.
  bool GetData(Json::Value& out, int version);

  // Applies the request's "enable_ssh", "enable_telnet" and, in version 2,
  // "ssh_port" and "ssh_hw_acc_cipher_only": confirms each service switch and
  // switches back one that did not take effect, logs telnet switches to the
  // event log, writes the SSH daemon configuration, restarts the services it
  // affects and reloads the firewall after a port change. False on failure;
  // steps already taken stay taken (apart from that switch-back).
  bool SetData(int version);

  // True when the request's parameters have the JSON types "set" expects in
  // `version`; otherwise logs the first wrong one, records 2402, false.
  bool CheckParam(int version);
  // True when parameter `name` is absent and not `required`, or present and
  // of the check's JSON type (an int for CHECK_PARAM_INTEGER, true or false
  // for CHECK_PARAM_BOOL). Otherwise logs the name, records 2402, false.
  bool CHECK_PARAM_INTEGER(std::string name, bool required);
  bool CHECK_PARAM_BOOL(std::string name, bool required);

  // True when `service` ("telnet" or a service name) is now on (`expected`
  // true) or off (false), as one platform query reports it. Logs nothing.
  bool CheckApplyStatus(const char* service, bool expected);
  // Restarts "sftp" when enabled, else "rsyncd" when enabled, else nothing:
  // 0. -1 when the restart failed, after logging it and recording 2401.
  int32_t RestartSSHRelatedService();

 private:
  ORVA::APIRequest* request;
  ORVA::APIResponse* response;
  int32_t errorCode;
};

#endif  // ORVA_MODULE_TERMINALSERVICEHANDLER_H_
