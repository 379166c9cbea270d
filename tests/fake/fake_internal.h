// Shared by the fake's own sources; tests use fake_platform.h.
#ifndef ORVA_TESTS_FAKE_FAKE_INTERNAL_H_
#define ORVA_TESTS_FAKE_FAKE_INTERNAL_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace orva_fake {
namespace internal {

void Record(const char* function, std::vector<std::string> args);
// The next scripted answer for "function:argument" or "function", else 0.
int32_t NextAnswer(const std::string& function, const std::string& argument);

std::string Quote(const char* text);
std::string Int(int64_t value);
std::string ConfText(const SSH_SERVICE_CONF* conf);
std::string JsonText(const Json::Value& value);

// Copies of script parts, taken under the fake's lock.
SSH_SERVICE_CONF ScriptedSshConf();
void StoreSshConf(const SSH_SERVICE_CONF& conf);
bool SystemConfValue(const std::string& key, std::string* value);
LastError ScriptedLastError();
// The GetParam hook, or an empty function.
std::function<Json::Value(const std::string&, const Json::Value&)> GetParamHook();

}  // namespace internal
}  // namespace orva_fake

// Called by the syslog replacements with each formatted line.
extern "C" void orva_fake_record_syslog(int priority, const char* text);

#endif  // ORVA_TESTS_FAKE_FAKE_INTERNAL_H_
