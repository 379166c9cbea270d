/*
 * Tests the type checks that "set" runs on its parameters before it does any work. The
 * table-driven part builds a request from JSON text, calls CheckParam for a version and compares
 * the result, the log and the answered code. The ordered part compares the exact sequence of calls
 * on the request and calls the two typed checks directly. The fake platform keeps its records
 * outside the test objects, so each fixture clears them first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/TerminalServiceHandler.h"
#include "tests/fake/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One request and its expected outcome. `params` is JSON text, and `wrong` decides which branch of
// the test body runs.
struct ParamCase {
  const char* name;
  int version;
  const char* params;
  // The parameter named in the one "wrong the paramter" line, or "" when
  // the request passes.
  const char* wrong;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class CheckParamTest : public ::testing::TestWithParam<ParamCase> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// ElementsAre with a single element allows exactly one log line, so a check that went on after the
// first wrong parameter would fail here.
TEST_P(CheckParamTest, ChecksTypesInOrderAndStopsAtTheFirstWrongOne) {
  const ParamCase& c = GetParam();
  ORVA::APIRequest request(orva_fake::ParseJson(c.params));
  ORVA::APIResponse response;
  TerminalServiceHandler handler(&request, &response);

  const bool passed = handler.CheckParam(c.version);

  if (std::string(c.wrong).empty()) {
    EXPECT_TRUE(passed);
    EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
  } else {
    EXPECT_FALSE(passed);
    EXPECT_THAT(orva_fake::LogMessages(),
                ElementsAre(std::string("wrong the paramter: ") + c.wrong));
    // CheckParam only records the code in the handler. ReportError has to pass it to the response
    // before the test can read it there.
    handler.ReportError();
    EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_BAD_PARAM);
  }
  // Holds for passing and failing requests alike: validation must not query or change the
  // platform.
  EXPECT_THAT(orva_fake::PlatformCalls(), IsEmpty());
}

// The port cases follow Json::Value::isInt(): 22.5 has a fraction and 4294967296 is 2 to the 32nd,
// beyond a 32-bit int, so both are refused, while 0, -1 and 70000 pass. A JSON null counts as
// present, so it is reported as wrong even though the parameter is optional. In the case with two
// wrong switches "enable_telnet" comes first in the text, yet "enable_ssh" is reported, because
// the order of the checks decides.
INSTANTIATE_TEST_SUITE_P(
    Requests, CheckParamTest,
    ::testing::Values(
        ParamCase{"V1NoParameters", 1, "{}", ""}, ParamCase{"V2NoParameters", 2, "{}", ""},
        ParamCase{"V2AllValid", 2,
                  R"({"enable_ssh": false, "enable_telnet": true, "ssh_port": 22,
                      "ssh_hw_acc_cipher_only": true})",
                  ""},
        ParamCase{"UnknownParametersIgnored", 2, R"({"enable_sh": 5, "port": "x"})", ""},
        ParamCase{"V1IgnoresStringPort", 1, R"({"ssh_port": "22"})", ""},
        ParamCase{"V1IgnoresNumberCipherOption", 1, R"({"ssh_hw_acc_cipher_only": 1})", ""},
        ParamCase{"V2StringPort", 2, R"({"ssh_port": "22"})", "ssh_port"},
        ParamCase{"V2BooleanPort", 2, R"({"ssh_port": true})", "ssh_port"},
        ParamCase{"V2FractionalPort", 2, R"({"ssh_port": 22.5})", "ssh_port"},
        ParamCase{"V2PortBeyond32Bits", 2, R"({"ssh_port": 4294967296})", "ssh_port"},
        ParamCase{"NullIsWrongNotMissing", 1, R"({"enable_ssh": null})", "enable_ssh"},
        ParamCase{"NumberIsNoBoolean", 1, R"({"enable_ssh": 1})", "enable_ssh"},
        ParamCase{"StringIsNoBoolean", 2, R"({"enable_telnet": "true"})", "enable_telnet"},
        ParamCase{"OnlyTheFirstWrongIsReported", 2,
                  R"({"enable_telnet": 0, "enable_ssh": 0, "ssh_port": "x"})", "enable_ssh"},
        ParamCase{"ValidPortWrongCipherOption", 2,
                  R"({"ssh_port": 2222, "ssh_hw_acc_cipher_only": 1})", "ssh_hw_acc_cipher_only"},
        // Only types are validated here: SetData judges the port's range.
        ParamCase{"V2PortZeroIsAnInteger", 2, R"({"ssh_port": 0})", ""},
        ParamCase{"V2NegativePortIsAnInteger", 2, R"({"ssh_port": -1})", ""},
        ParamCase{"V2PortAbove65535IsAnInteger", 2, R"({"ssh_port": 70000})", ""}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return info.param.name; });

class CheckParamOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// Two of the four parameters are present, so the log holds four HasParam calls and two GetParam
// calls, each read directly after its own question. The null in the reads is the default value the
// check passes along.
TEST_F(CheckParamOrderTest, AsksEachParameterFirstAndReadsOnlyPresentOnes) {
  ORVA::APIRequest request(
      orva_fake::ParseJson(R"({"enable_telnet": true, "ssh_hw_acc_cipher_only": false})"));
  ORVA::APIResponse response;
  TerminalServiceHandler handler(&request, &response);
  EXPECT_TRUE(handler.CheckParam(2));
  EXPECT_THAT(orva_fake::CallLog(),
              ElementsAre(R"(APIRequest::HasParam("enable_ssh"))",
                          R"(APIRequest::HasParam("enable_telnet"))",
                          R"(APIRequest::GetParam("enable_telnet", null))",
                          R"(APIRequest::HasParam("ssh_port"))",
                          R"(APIRequest::HasParam("ssh_hw_acc_cipher_only"))",
                          R"(APIRequest::GetParam("ssh_hw_acc_cipher_only", null))"));
}

// CheckParam passes false for `required` throughout, so the required case is reached only by
// calling the typed checks directly. A missing parameter has its own log text but the same code as
// a wrong type.
TEST_F(CheckParamOrderTest, RequiredParameterMissingOrPresent) {
  ORVA::APIRequest request(orva_fake::ParseJson(R"({"port": 1})"));
  ORVA::APIResponse response;
  TerminalServiceHandler handler(&request, &response);
  EXPECT_TRUE(handler.CHECK_PARAM_INTEGER("port", true));
  EXPECT_FALSE(handler.CHECK_PARAM_BOOL("flag", true));
  EXPECT_THAT(orva_fake::LogMessages(), ElementsAre("cannot get the paramter: flag"));
  handler.ReportError();
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_BAD_PARAM);
}

}  // namespace
