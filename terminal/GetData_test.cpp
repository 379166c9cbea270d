/*
 * Checks what "get" answers for scripted service states and SSH configurations, and what happens
 * when the configuration cannot be read. The table cases go through Get and look at the finished
 * response; the failure case calls GetData directly, so that the half-filled object can be seen
 * too. Both compare the fake's recorded calls in order, which pins that only version 2 reads the
 * configuration.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/TerminalServiceHandler.h"
#include "tests/fake/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct GetCase {
  const char* name;
  int version;
  int32_t ssh_enabled;    // OLIBServiceIsEnabled("ssh-shell")
  int32_t telnet_status;  // ORVAServiceStatusGet(SERVICE_TELNET)
  SSH_SERVICE_CONF conf;  // what the configuration read fills in
  const char* expected;   // the answered object
};

void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetDataTest : public ::testing::TestWithParam<GetCase> {
 protected:
  // The fake's script and records are shared by the whole process, so each test has to start by
  // clearing them.
  void SetUp() override { orva_fake::Reset(); }
};

TEST_P(GetDataTest, AnswersTheSettingsOfItsVersion) {
  const GetCase& c = GetParam();
  orva_fake::Answer("OLIBServiceIsEnabled:ssh-shell", {c.ssh_enabled});
  orva_fake::Answer("ORVAServiceStatusGet:4", {c.telnet_status});
  orva_fake::CurrentScript().ssh_conf = c.conf;
  // Makes a stray read show: it would fail and log, and the checks for success and an empty log
  // below would not hold.
  if (c.version != 2) orva_fake::Answer("ORVAServiceSSHConfGet", {-1});  // never read
  ORVA::APIRequest request;
  ORVA::APIResponse response;

  TerminalServiceHandler(&request, &response).Get(c.version);

  // The case stops here without exactly one successful answer, as comparing the data would then
  // mean little.
  ASSERT_EQ(response.AnswerCount(), 1);
  ASSERT_TRUE(response.Succeeded());
  Json::Value expected = orva_fake::ParseJson(c.expected);
  // The parser reads small numbers as signed; the port is answered unsigned.
  if (expected.isMember("ssh_port")) expected["ssh_port"] = expected["ssh_port"].asUInt();
  // Compares the whole object, so an extra member fails too, such as a port in a version 1 answer.
  EXPECT_EQ(response.Data(), expected);
  if (c.version == 2) {
    EXPECT_EQ(response.Data()["ssh_port"].type(), Json::uintValue);
    // 4294967295 must come back unchanged; as a signed 32-bit number it would be -1.
    EXPECT_EQ(response.Data()["ssh_port"].asUInt(), c.conf.port);
    // The {0, 0, 0} is the struct as it went into the read: it shows that GetData clears it first.
    EXPECT_THAT(orva_fake::PlatformCalls(),
                ElementsAre(R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
                            "ORVAServiceSSHConfGet({0, 0, 0})"));
  } else {
    EXPECT_THAT(orva_fake::PlatformCalls(),
                ElementsAre(R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)"));
  }
  // A successful get logs nothing, even when a service query answered -1.
  EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
}

// The braces give the port first, then the two cipher flags. Version 1 rows fill them in as well,
// and V1BothOff even sets the flags, to show that nothing of them reaches the answer. The row with
// version 3 shows that versions are not ordered: only 2 gets the longer answer.
INSTANTIATE_TEST_SUITE_P(
    Settings, GetDataTest,
    ::testing::Values(
        GetCase{
            "V1BothOff", 1, 0, 0, {22, 1, 1}, R"({"enable_ssh": false, "enable_telnet": false})"},
        GetCase{"V1SshOn", 1, 1, 0, {22, 0, 0}, R"({"enable_ssh": true, "enable_telnet": false})"},
        GetCase{"V1AnyOtherVersion",
                3,
                0,
                1,
                {22, 0, 0},
                R"({"enable_ssh": false, "enable_telnet": true})"},
        // Any non-zero answer reads as on, a failed query included.
        GetCase{"V1NegativeAndOtherAnswersAreOn",
                1,
                -1,
                2,
                {22, 0, 0},
                R"({"enable_ssh": true, "enable_telnet": true})"},
        GetCase{"V2Defaults",
                2,
                1,
                0,
                {22, 0, 0},
                R"({"enable_ssh": true, "enable_telnet": false, "ssh_port": 22,
                    "ssh_hw_acc_cipher_support": false, "ssh_hw_acc_cipher_list": "",
                    "ssh_hw_acc_cipher_only": false})"},
        GetCase{"V2CipherOptions",
                2,
                0,
                1,
                {2222, 1, 1},
                R"({"enable_ssh": false, "enable_telnet": true, "ssh_port": 2222,
                    "ssh_hw_acc_cipher_support": true, "ssh_hw_acc_cipher_list": "",
                    "ssh_hw_acc_cipher_only": true})"},
        GetCase{"V2NonZeroFlagsOtherThanOne",
                2,
                0,
                0,
                {22, 5, -7},
                R"({"enable_ssh": false, "enable_telnet": false, "ssh_port": 22,
                    "ssh_hw_acc_cipher_support": true, "ssh_hw_acc_cipher_list": "",
                    "ssh_hw_acc_cipher_only": true})"},
        // All 32 bits of the port, unsigned: it never reads as negative.
        GetCase{"V2PortIsUnsigned",
                2,
                0,
                0,
                {0xFFFFFFFFu, 0, 0},
                R"({"enable_ssh": false, "enable_telnet": false, "ssh_port": 4294967295,
                    "ssh_hw_acc_cipher_support": false, "ssh_hw_acc_cipher_list": "",
                    "ssh_hw_acc_cipher_only": false})"}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return info.param.name; });

class GetDataFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// Follows one failure from the platform's error to the log line and then to the code in the
// response.
TEST_F(GetDataFailureTest, FailedConfigurationReadLogsThePlatformErrorOnce) {
  orva_fake::Answer("OLIBServiceIsEnabled:ssh-shell", {1});
  orva_fake::Answer("ORVAServiceSSHConfGet", {-1});
  // The code, file and line that the platform's three error queries hand back; they reappear in
  // the message below.
  orva_fake::CurrentScript().last_error = {OLIBC_ERR_PARSE, "sshd_config.cpp", 117};
  ORVA::APIRequest request;
  ORVA::APIResponse response;
  // Kept in a variable because the error set by GetData stays in the handler until ReportError
  // passes it on.
  TerminalServiceHandler handler(&request, &response);

  Json::Value out;
  EXPECT_FALSE(handler.GetData(out, 2));

  // The two flags were written before the read failed. Telnet has no scripted answer and reads as
  // off.
  EXPECT_EQ(out, orva_fake::ParseJson(R"({"enable_ssh": true, "enable_telnet": false})"));
  // The error queries come after the failed read, once each.
  EXPECT_THAT(orva_fake::PlatformCalls(),
              ElementsAre(R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
                          "ORVAServiceSSHConfGet({0, 0, 0})", "OLIBCErrGet()",
                          "OLIBCErrorGetFile()", "OLIBCErrorGetLine()"));
  const std::vector<orva_fake::LogLine> lines = orva_fake::LogLines();
  // An ASSERT, since lines[0] below would be out of range if nothing had been logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].file, "GetData.cpp");
  // OLIBC_ERR_PARSE appears as four hex digits, 0x0102. The leading "%s:%d" of the format is
  // missing here because the fake keeps the source file apart from the message.
  EXPECT_EQ(lines[0].message, "Failed to get ssh config.[0x0102 sshd_config.cpp:117]");
  handler.ReportError();
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_GENERIC);
  // The half-filled object stays with the caller; the response carries the code alone.
  EXPECT_TRUE(response.Data().isNull());
}

}  // namespace
