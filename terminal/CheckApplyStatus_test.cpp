/*
 * Checks CheckApplyStatus against a table of platform answers, each asked once for "on" and once
 * for "off". The fake platform supplies the scripted answer and records the calls, so the tests
 * also pin which query is made. The rows show the difference between the two branches: an odd
 * telnet status matches neither request, while an odd answer for a named service matches "off".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "module/TerminalServiceHandler.h"
#include "tests/fake/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct StatusCase {
  const char* service;
  int32_t answer;  // of the one platform query
  bool on;         // result when asked for "on"
  bool off;        // result when asked for "off"
};

// GoogleTest finds this by argument type and uses it in failure messages, instead of dumping the
// struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.service << " answers " << c.answer; }

class CheckApplyStatusTest : public ::testing::TestWithParam<StatusCase> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

TEST_P(CheckApplyStatusTest, MatchesTheTruthTable) {
  const StatusCase& c = GetParam();
  const bool telnet = std::string(c.service) == "telnet";
  // The expected call as the fake records it; 4 is SERVICE_TELNET.
  const std::string query = telnet ? "ORVAServiceStatusGet(4)"
                                   : "OLIBServiceIsEnabled(\"" + std::string(c.service) + "\")";
  for (bool expected : {true, false}) {
    // The recorded calls must start empty for each request, as one query exactly is expected
    // below; the answer is then scripted anew.
    orva_fake::Reset();
    orva_fake::Answer(
        telnet ? "ORVAServiceStatusGet:4" : "OLIBServiceIsEnabled:" + std::string(c.service),
        {c.answer});
    ORVA::APIRequest request;
    ORVA::APIResponse response;
    TerminalServiceHandler handler(&request, &response);
    EXPECT_EQ(handler.CheckApplyStatus(c.service, expected), expected ? c.on : c.off)
        << "expected " << (expected ? "on" : "off");
    // Fails on a second query as well as on one to the wrong function.
    EXPECT_THAT(orva_fake::PlatformCalls(), ElementsAre(query));
    EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckApplyStatusTest,
    ::testing::Values(StatusCase{"telnet", 1, true, false}, StatusCase{"telnet", 0, false, true},
                      // Neither on nor off.
                      StatusCase{"telnet", 2, false, false}, StatusCase{"telnet", -1, false, false},
                      StatusCase{"ssh-shell", 1, true, false},
                      StatusCase{"ssh-shell", 0, false, true},
                      // Anything but 1 is off for a named service.
                      StatusCase{"ssh-shell", -1, false, true},
                      StatusCase{"ssh-shell", 2, false, true},
                      // Only the exact name "telnet" is the telnet service.
                      StatusCase{"Telnet", 1, true, false}, StatusCase{"Telnet", 0, false, true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) {
      std::string name = info.param.service;
      for (char& ch : name) {
        // Test names may hold only letters, digits and underscores, so "ssh-shell" becomes
        // "ssh_shell".
        if (ch == '-') ch = '_';
      }
      const int32_t a = info.param.answer;
      // The minus sign is not allowed either: telnet with -1 is named "telnet_minus1".
      return name + "_" + (a < 0 ? "minus" + std::to_string(-a) : std::to_string(a));
    });

}  // namespace
