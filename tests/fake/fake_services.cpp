// The platform functions of platform/orva_services.h, recorded and scripted.
#include <cstdio>
#include <deque>
#include <string>

#include "tests/fake/fake_internal.h"

using orva_fake::internal::ConfText;
using orva_fake::internal::Int;
using orva_fake::internal::NextAnswer;
using orva_fake::internal::Quote;
using orva_fake::internal::Record;

namespace {

// Building a std::string from a null pointer is undefined, so null is replaced before the name
// goes into a script key; Quote() still shows it as nullptr in the call log.
std::string Name(const char* text) { return text == nullptr ? "" : text; }

// The file name handed out by OLIBCErrorGetFile(): valid until the thread's
// next call of it, as the platform promises.
thread_local std::string t_error_file;

}  // namespace

extern "C" {

int32_t OLIBServiceIsEnabled(const char* service) {
  // Logged before the answer is picked, so an unscripted call shows up in the log too. For the
  // service "sshd", NextAnswer() looks for "OLIBServiceIsEnabled:sshd" first and for plain
  // "OLIBServiceIsEnabled" after it.
  Record("OLIBServiceIsEnabled", {Quote(service)});
  return NextAnswer("OLIBServiceIsEnabled", Name(service));
}

int32_t OLIBServiceStart(const char* service, int32_t flags) {
  // The flags reach the log but not the script key: starts of one service with different flags
  // draw from the same list of answers.
  Record("OLIBServiceStart", {Quote(service), Int(flags)});
  return NextAnswer("OLIBServiceStart", Name(service));
}

int32_t OLIBServiceStop(const char* service, int32_t flags) {
  Record("OLIBServiceStop", {Quote(service), Int(flags)});
  return NextAnswer("OLIBServiceStop", Name(service));
}

int32_t OLIBServiceRestart(const char* service) {
  Record("OLIBServiceRestart", {Quote(service)});
  return NextAnswer("OLIBServiceRestart", Name(service));
}

int32_t ORVAServiceStatusGet(int32_t service_id) {
  Record("ORVAServiceStatusGet", {Int(service_id)});
  return NextAnswer("ORVAServiceStatusGet", Int(service_id));
}

int32_t ORVAServiceActionSet(int32_t service_id, int32_t action) {
  Record("ORVAServiceActionSet", {Int(service_id), Int(action)});
  // Keyed by the id alone, in decimal: for id 3 the key is "ORVAServiceActionSet:3" whatever the
  // action, which only the log tells.
  return NextAnswer("ORVAServiceActionSet", Int(service_id));
}

int32_t ORVAServiceSSHConfGet(SSH_SERVICE_CONF* conf) {
  // Logs the structure as the caller passed it in, before the scripted one overwrites it.
  Record("ORVAServiceSSHConfGet", {ConfText(conf)});
  const int32_t result = NextAnswer("ORVAServiceSSHConfGet", "");
  // A negative answer plays a failure and leaves *conf as it was. NextAnswer() has released the
  // state's mutex by now, so ScriptedSshConf() can lock it again.
  if (result >= 0 && conf != nullptr) *conf = orva_fake::internal::ScriptedSshConf();
  return result;
}

int32_t ORVAServiceSSHConfSet(const SSH_SERVICE_CONF* conf) {
  Record("ORVAServiceSSHConfSet", {ConfText(conf)});
  const int32_t result = NextAnswer("ORVAServiceSSHConfSet", "");
  // An accepted configuration goes into the script, so that a later ORVAServiceSSHConfGet() reads
  // back what was set; a negative answer keeps the old one.
  if (result >= 0 && conf != nullptr) orva_fake::internal::StoreSshConf(*conf);
  return result;
}

int32_t ORVAFwRuleHup(void) {
  Record("ORVAFwRuleHup", {});
  return NextAnswer("ORVAFwRuleHup", "");
}

void ORVALogSet1(int32_t category, int32_t level, int32_t event_id, const char* arg1,
                 const char* arg2, const char* arg3, const char* arg4) {
  char id[16];
  // Ten characters and the terminator fit in id: -1 becomes "0xFFFFFFFF". The cast is there
  // because %X takes an unsigned argument.
  std::snprintf(id, sizeof(id), "0x%08X", static_cast<unsigned>(event_id));
  Record("ORVALogSet1",
         {Int(category), Int(level), id, Quote(arg1), Quote(arg2), Quote(arg3), Quote(arg4)});
}

int32_t OLIBCErrGet(void) {
  Record("OLIBCErrGet", {});
  return orva_fake::internal::ScriptedLastError().code;
}

const char* OLIBCErrorGetFile(void) {
  Record("OLIBCErrorGetFile", {});
  // ScriptedLastError() returns a temporary whose string dies with this statement, so the text is
  // copied to where the returned pointer can outlive the call.
  t_error_file = orva_fake::internal::ScriptedLastError().file;
  return t_error_file.c_str();
}

int32_t OLIBCErrorGetLine(void) {
  Record("OLIBCErrorGetLine", {});
  return orva_fake::internal::ScriptedLastError().line;
}

}  // extern "C"

struct OrvaConf::Impl {
  // A vector would move its strings when it grows and leave earlier results dangling; a deque's
  // push_back leaves its elements where they are. The results live until the OrvaConf is
  // destroyed.
  std::deque<std::string> values;  // stable addresses for Def()'s results
};

OrvaConf::OrvaConf() : impl_(new Impl) { Record("OrvaConf::OrvaConf", {}); }

OrvaConf::~OrvaConf() {
  Record("OrvaConf::~OrvaConf", {});
  delete impl_;
}

const char* OrvaConf::Def(const char* key, const char* def) {
  Record("OrvaConf::Def", {Quote(key), Quote(def)});
  std::string value;
  // A scripted value wins even when it is empty; the default counts only when the key is absent.
  if (!orva_fake::internal::SystemConfValue(Name(key), &value)) value = Name(def);
  impl_->values.push_back(value);
  return impl_->values.back().c_str();
}

namespace WebUtils {
int32_t IsPortConflict(const char* service, int32_t port, int32_t port_end) {
  Record("WebUtils::IsPortConflict", {Quote(service), Int(port), Int(port_end)});
  return NextAnswer("WebUtils::IsPortConflict", Name(service));
}
}  // namespace WebUtils
