// The fake's process-wide state: script, call log and captured lines.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "tests/fake/fake_internal.h"

namespace orva_fake {
namespace {

// One mutex guards all the fields. It is not recursive, so a function holding it must not call
// another that locks it; that is why the log filters below work on the copies from Calls() and
// LogLines().
struct State {
  std::mutex mu;
  Script script;
  // How many answers have been given out for each script key; a count stops at the length of its
  // list.
  std::map<std::string, size_t> answers_used;
  std::vector<Call> calls;
  std::vector<LogLine> lines;
  bool recording = true;
};

State& TheState() {
  static State* state = new State;  // never destroyed: usable from atexit code
  return *state;
}

LogLine ParseLine(int priority, const char* text) {
  LogLine line;
  line.priority = priority;
  line.text = text;
  line.message = text;
  // "<file>:<digits> <message>"
  const std::string& t = line.text;
  const size_t space = t.find(' ');
  // Searching backwards from the first space ignores colons in the message and takes the last one
  // before it: "x:y.cpp:7 z" gives the file "x:y.cpp".
  const size_t colon = space == std::string::npos ? std::string::npos : t.rfind(':', space);
  // Asks for a file name and at least one character after the colon, so ":12 x" and "a: x" are not
  // split.
  if (colon != std::string::npos && colon > 0 && colon + 1 < space) {
    bool digits = true;
    for (size_t i = colon + 1; i < space; ++i) digits = digits && t[i] >= '0' && t[i] <= '9';
    if (digits) {
      line.file = t.substr(0, colon);
      line.line = std::atoi(t.c_str() + colon + 1);
      line.message = t.substr(space + 1);
    }
  }
  return line;
}

}  // namespace

std::string Call::ToString() const {
  std::string text = function + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != 0) text += ", ";
    text += args[i];
  }
  return text + ")";
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // Malformed text ends the test process with the parser's errors on stderr, so callers need no
  // error path.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    std::fprintf(stderr, "orva_fake::ParseJson: %s: %s\n", text.c_str(), errors.c_str());
    std::abort();
  }
  return value;
}

void Reset() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.script = Script();
  // The counts go with the script; otherwise lists put in through CurrentScript() after a reset
  // would start partway.
  s.answers_used.clear();
  s.calls.clear();
  s.lines.clear();
  s.recording = true;
}

// The reference is handed out without the lock, so use it only while no other thread is calling
// the fake. A list changed through it keeps its count; Answer() starts the count afresh.
Script& CurrentScript() { return TheState().script; }

void Answer(const std::string& key, std::vector<int32_t> answers) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.script.answers[key] = std::move(answers);
  // Without this, a key that had already given two answers would skip the first two of its new
  // list.
  s.answers_used.erase(key);
}

void ThrowFromGetParam(const std::string& name, std::exception_ptr error) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // There is one hook, so this replaces an earlier one, and only the last name given throws. The
  // other parameters pass through unchanged.
  s.script.get_param = [name, error](const std::string& asked, const Json::Value& value) {
    if (asked == name) std::rethrow_exception(error);
    return value;
  };
}

void SetRecording(bool on) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recording = on;
}

// Returns a copy made under the lock, so that the caller can walk it while other threads go on
// recording.
std::vector<Call> Calls() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.calls;
}

std::vector<std::string> CallLog() {
  std::vector<std::string> log;
  for (const Call& call : Calls()) log.push_back(call.ToString());
  return log;
}

std::vector<std::string> PlatformCalls() {
  std::vector<std::string> log;
  for (const Call& call : Calls()) {
    const std::string& f = call.function;
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    if (f.rfind("APIRequest::", 0) == 0 || f.rfind("APIResponse::", 0) == 0) continue;
    if (f == "OrvaConf::OrvaConf" || f == "OrvaConf::~OrvaConf") continue;
    log.push_back(call.ToString());
  }
  return log;
}

std::vector<std::string> CallsOf(const std::vector<std::string>& functions) {
  std::vector<std::string> log;
  for (const Call& call : Calls()) {
    for (const std::string& f : functions) {
      if (call.function == f) {
        log.push_back(call.ToString());
        // One match is enough: a function listed twice still gives one line per call. The result
        // follows the order of the calls, not that of the list.
        break;
      }
    }
  }
  return log;
}

std::vector<LogLine> LogLines() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.lines;
}

std::vector<std::string> LogMessages() {
  std::vector<std::string> messages;
  for (const LogLine& line : LogLines()) messages.push_back(line.message);
  return messages;
}

namespace internal {

void Record(const char* function, std::vector<std::string> args) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.recording) return;
  s.calls.push_back(Call{function, std::move(args)});
}

// Picks the scripted result of a call, the key with the argument before the bare function name.
// The last answer of a list repeats: with {-1, 0} the first call gets -1 and each later one 0.
int32_t NextAnswer(const std::string& function, const std::string& argument) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const std::string& key : {function + ":" + argument, function}) {
    auto found = s.script.answers.find(key);
    // An empty list counts as no entry, so an empty specific key falls back on the general one.
    if (found == s.script.answers.end() || found->second.empty()) continue;
    // Counted by key, not by argument: calls for different services that fall back on the general
    // key use up one list together.
    size_t& used = s.answers_used[key];
    const std::vector<int32_t>& answers = found->second;
    const int32_t answer = answers[used < answers.size() ? used : answers.size() - 1];
    if (used < answers.size()) ++used;
    return answer;
  }
  // An unscripted call gets 0.
  return 0;
}

std::string Quote(const char* text) {
  if (text == nullptr) return "nullptr";
  return std::string("\"") + text + "\"";
}

std::string Int(int64_t value) { return std::to_string(value); }

std::string ConfText(const SSH_SERVICE_CONF* conf) {
  if (conf == nullptr) return "nullptr";
  return "{" + std::to_string(conf->port) + ", " + std::to_string(conf->hw_acc_cipher_support) +
         ", " + std::to_string(conf->hw_acc_cipher_only) + "}";
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

SSH_SERVICE_CONF ScriptedSshConf() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.script.ssh_conf;
}

void StoreSshConf(const SSH_SERVICE_CONF& conf) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Overwrites the scripted value itself, so Reset() also forgets what the code under test has
  // stored.
  s.script.ssh_conf = conf;
}

bool SystemConfValue(const std::string& key, std::string* value) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  auto found = s.script.system_conf.find(key);
  // *value is left alone when the key is missing.
  if (found == s.script.system_conf.end()) return false;
  *value = found->second;
  return true;
}

LastError ScriptedLastError() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.script.last_error;
}

std::function<Json::Value(const std::string&, const Json::Value&)> GetParamHook() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Returned as a copy, so that the hook runs after the lock is released and may itself call
  // functions that take it.
  return s.script.get_param;
}

}  // namespace internal
}  // namespace orva_fake

extern "C" void orva_fake_record_syslog(int priority, const char* text) {
  orva_fake::State& s = orva_fake::TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  // Switching recording off drops syslog lines as well as calls; answers are still given and used
  // up.
  if (!s.recording) return;
  s.lines.push_back(orva_fake::ParseLine(priority, text));
}
