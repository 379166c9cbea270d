// A recording fake of everything the terminal module calls outside itself,
// for unit tests, benchmarks and fuzzers that compile the module's sources:
//
// - the platform functions of platform/orva_services.h (services, the SSH
//   daemon configuration, OrvaConf, the port-conflict test, the firewall
//   reload, the event log, the last error);
// - the member functions of ORVA::APIRequest and ORVA::APIResponse
//   (platform/orva_api.h), in place of the host's liborva_webapi.so;
// - syslog(), vsyslog() and their _FORTIFY_SOURCE variants, whose lines are
//   captured instead of sent.
//
// Link the static library `orva_platform_fake` into the executable instead
// of orva_platform and orva_webapi (never together with them).
//
// Every call is appended to one call log, with its arguments as text, in
// the order made. Answers come from the current Script; Reset() returns to
// the defaults documented on Script. The state is process-wide and guarded
// by a mutex, so calls from several threads are safe, but a test that
// asserts on the log should make its calls from one thread.
#ifndef ORVA_TESTS_FAKE_FAKE_PLATFORM_H_
#define ORVA_TESTS_FAKE_FAKE_PLATFORM_H_

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/orva_services.h"

namespace orva_fake {

// One recorded call. `function` is the plain name ("OLIBServiceStart") or
// the qualified member ("APIRequest::GetParam", "OrvaConf::Def",
// "OrvaConf::OrvaConf", "OrvaConf::~OrvaConf"). Arguments are rendered as:
// strings in double quotes (null as `nullptr`), integers in decimal, the
// event id of ORVALogSet1 as 0x%08X, an SSH_SERVICE_CONF as
// {port, hw_acc_cipher_support, hw_acc_cipher_only} (for
// ORVAServiceSSHConfGet: the record as passed in, before it is filled), and
// JSON values compact ("null", "true", {"a":1}).
struct Call {
  std::string function;
  std::vector<std::string> args;
  // "function(arg1, arg2)".
  std::string ToString() const;
};

// The platform's last error, as OLIBCErrGet/OLIBCErrorGetFile/
// OLIBCErrorGetLine answer it.
struct LastError {
  int32_t code = OLIBC_ERR_NONE;
  std::string file;
  int32_t line = 0;
};

// What the fake answers. Reset() restores these defaults.
struct Script {
  // Integer results, looked up by "Function:argument" (a service name or
  // id: "OLIBServiceIsEnabled:ssh-shell", "ORVAServiceActionSet:4") and
  // then by "Function" ("WebUtils::IsPortConflict", "ORVAFwRuleHup"). The
  // answers of a key are used one per call, in order; the last one repeats.
  // Unscripted calls answer 0: services off, every action, write, restart
  // and reload succeeds, no port conflict.
  std::map<std::string, std::vector<int32_t>> answers;
  // What a successful ORVAServiceSSHConfGet fills in; a successful
  // ORVAServiceSSHConfSet stores its record here. Default {22, 0, 0}.
  SSH_SERVICE_CONF ssh_conf = {22, 0, 0};
  // The system configuration behind OrvaConf::Def. Default
  // {"supportssh": "yes"}.
  std::map<std::string, std::string> system_conf = {{"supportssh", "yes"}};
  // Answered by the last-error functions, whatever failed before.
  LastError last_error;
  // When set, APIRequest::GetParam returns this hook's result instead of
  // the parameter's value (or default) `value`; the hook may throw.
  std::function<Json::Value(const std::string& name, const Json::Value& value)> get_param;
};

// One captured syslog() line. `text` is the whole formatted line; for
// lines of the form "<file>:<line> <message>", `file`, `line` and
// `message` hold the parts (otherwise "", 0 and the whole text).
struct LogLine {
  int priority = 0;
  std::string text;
  std::string file;
  int line = 0;
  std::string message;
};

// Parses JSON text (for request parameters in tests); aborts the test
// program on malformed text.
Json::Value ParseJson(const std::string& text);

// Clears the call log and the captured lines, restores the default Script
// and turns recording on.
void Reset();
// The current script, to change before the calls under test.
Script& CurrentScript();
// Shorthand for CurrentScript().answers[key] = answers.
void Answer(const std::string& key, std::vector<int32_t> answers);
// Makes APIRequest::GetParam(name, ...) throw `error` (after recording the
// call); other names answer as usual. Replaces Script::get_param.
void ThrowFromGetParam(const std::string& name, std::exception_ptr error);
// Turns the call log and line capture on or off (benchmarks turn it off
// so that memory stays flat); answers are unaffected.
void SetRecording(bool on);

// Every call recorded since Reset(), in order.
std::vector<Call> Calls();
// Calls() rendered with Call::ToString().
std::vector<std::string> CallLog();
// CallLog() without the host's request/response calls and without the
// construction and destruction of OrvaConf readers: what the module asked
// of the platform.
std::vector<std::string> PlatformCalls();
// The calls of the named functions only, rendered.
std::vector<std::string> CallsOf(const std::vector<std::string>& functions);

// The syslog lines captured since Reset(), in order.
std::vector<LogLine> LogLines();
// Their `message` parts.
std::vector<std::string> LogMessages();

}  // namespace orva_fake

#endif  // ORVA_TESTS_FAKE_FAKE_PLATFORM_H_
