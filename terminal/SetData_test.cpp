/*
 * Runs TerminalServiceHandler::Set() against the recording fake and checks the exact order of
 * platform calls, the log messages and the answer. A table case scripts the fake's replies, gives
 * the request as JSON text and lists the calls it expects, so an added, dropped or reordered call
 * fails the test even when the answer is right. A second suite feeds in ports outside the valid
 * range. The fake's script and call log are process-wide, so both fixtures reset them before a
 * test scripts anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "module/TerminalServiceHandler.h"
#include "tests/fake/fake_platform.h"

namespace {

using ::testing::ElementsAre;

// The platform calls, as the fake records them.
const std::string kSsh = R"(OLIBServiceIsEnabled("ssh-shell"))";
// The fake renders integers in decimal, so SERVICE_TELNET shows up as 4 here and in the script
// keys. In the two action strings below, a second argument of 0 switches telnet on and 1 switches
// it off.
const std::string kTelnet = "ORVAServiceStatusGet(4)";
const std::string kTelnetOn = "ORVAServiceActionSet(4, 0)";
const std::string kTelnetOff = "ORVAServiceActionSet(4, 1)";
const std::string kSupport = R"(OrvaConf::Def("supportssh", ""))";
// The fake records the structure as passed in, before filling it. The zeros therefore check that
// SetData() clears the record first; the scripted port, 22 by default, does not appear here.
const std::string kConfGet = "ORVAServiceSSHConfGet({0, 0, 0})";
const std::string kStart = R"(OLIBServiceStart("ssh-shell", 0))";
const std::string kStop = R"(OLIBServiceStop("ssh-shell", 0))";
const std::string kRestart = R"(OLIBServiceRestart("ssh-shell"))";
const std::string kHup = "ORVAFwRuleHup()";
// These two services are asked about when the configuration changes while the SSH shell stays off;
// one that answers 0 is not restarted.
const std::string kSftp = R"(OLIBServiceIsEnabled("sftp"))";
const std::string kRsyncd = R"(OLIBServiceIsEnabled("rsyncd"))";
const std::string kSftpRestart = R"(OLIBServiceRestart("sftp"))";
const std::string kErrCode = "OLIBCErrGet()";
const std::string kErrFile = "OLIBCErrorGetFile()";
const std::string kErrLine = "OLIBCErrorGetLine()";

std::string Event(int32_t id) {
  char text[64];
  std::snprintf(text, sizeof(text), "ORVALogSet1(2, 1, 0x%08X, \"\", \"\", \"\", \"\")",
                static_cast<unsigned>(id));
  return text;
}
// SetData() passes the same port as both numeric arguments, so the number is rendered twice.
std::string Conflict(int port) {
  return "WebUtils::IsPortConflict(\"ssh\", " + std::to_string(port) + ", " + std::to_string(port) +
         ")";
}
std::string ConfSet(uint32_t port, int support, int only) {
  return "ORVAServiceSSHConfSet({" + std::to_string(port) + ", " + std::to_string(support) + ", " +
         std::to_string(only) + "})";
}

// Scripting shorthands: the answers of successive queries.
void Ssh(std::vector<int32_t> answers) {
  // Answers are used one per query and the last one repeats. The first is the state SetData()
  // finds, the second what CheckApplyStatus() sees after a switch: {0, 1} is off before and on
  // afterwards, {0, 0} a start that did not take effect. Unscripted, the service counts as off.
  orva_fake::Answer("OLIBServiceIsEnabled:ssh-shell", std::move(answers));
}
void Telnet(std::vector<int32_t> answers) {
  orva_fake::Answer("ORVAServiceStatusGet:4", std::move(answers));
}
void Conf(SSH_SERVICE_CONF conf) { orva_fake::CurrentScript().ssh_conf = conf; }

// One request and everything it must cause. The script runs on top of the defaults restored by
// Reset(), so a case sets just what differs from them; calls and log are compared whole and in
// order, and an empty log means that nothing may be logged.
struct SetCase {
  const char* name;
  int version;
  const char* params;
  std::function<void()> script;
  int32_t code;  // the answered error, or 0 for success
  std::vector<std::string> calls;
  std::vector<std::string> log;
};

// GoogleTest picks this overload up by argument-dependent lookup and shows the case name on a
// failure instead of the bytes of the structure.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetDataTest : public ::testing::TestWithParam<SetCase> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

TEST_P(SetDataTest, CallsAnswerLogAndRollBack) {
  const SetCase& c = GetParam();
  c.script();
  ORVA::APIRequest request(orva_fake::ParseJson(c.params));
  ORVA::APIResponse response;

  TerminalServiceHandler(&request, &response).Set(c.version);

  EXPECT_EQ(orva_fake::PlatformCalls(), c.calls);
  EXPECT_EQ(orva_fake::LogMessages(), c.log);
  // The response keeps the first answer but counts later ones too, so this catches a second answer
  // that the checks below could not see.
  ASSERT_EQ(response.AnswerCount(), 1);
  if (c.code == 0) {
    EXPECT_TRUE(response.Succeeded());
  } else {
    EXPECT_FALSE(response.Succeeded());
    EXPECT_EQ(response.ErrorCode(), c.code);
  }
  EXPECT_EQ(response.Data().type(), Json::nullValue);
  // One system-configuration reader, made first and gone before the answer.
  const std::vector<std::string> all = orva_fake::CallLog();
  // Guards the size() - 2 index below. The shortest valid log holds the reader's construction, its
  // destruction and the answer.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "OrvaConf::OrvaConf()");
  EXPECT_EQ(all[all.size() - 2], "OrvaConf::~OrvaConf()");
  EXPECT_EQ(orva_fake::CallsOf({"OrvaConf::OrvaConf", "OrvaConf::~OrvaConf"}).size(), 2u);
}

const SetCase kSetCases[] = {
    {"FullestVersion2Case",
     2,
     R"({"enable_telnet": true, "ssh_port": 2222})",
     [] {
       // SSH is on and enable_ssh is absent, so the wanted state equals the current one. Port 2222
       // differs from the default 22, which leads to the conflict test, the write, a restart
       // rather than a start, and the firewall reload.
       Ssh({1});
       Telnet({0, 1});
     },
     0,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED), kSupport, kConfGet,
      Conflict(2222), ConfSet(2222, 0, 0), kRestart, kHup},
     {}},
    {"ValidationFailsBeforeAnyQuery",
     2,
     R"({"ssh_port": "22"})",
     [] {},
     TERMINAL_ERR_BAD_PARAM,
     {},
     {"wrong the paramter: ssh_port"}},
    {"V1NoParameters", 1, "{}", [] {}, 0, {kSsh, kTelnet, kSupport}, {}},
    {"V2NoParametersReadsButWritesNothing",
     2,
     "{}",
     [] { Ssh({1}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    {"V2ConfigurationReadFails",
     2,
     "{}",
     [] {
       // Any negative result counts as a failed read. The last error is scripted separately,
       // because the fake does not derive it from the failing call.
       orva_fake::Answer("ORVAServiceSSHConfGet", {-1});
       orva_fake::CurrentScript().last_error = {OLIBC_ERR_IO, "ssh_conf.cpp", 9};
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kConfGet, kErrCode, kErrFile, kErrLine},
     {"Failed to get SSH config.[0x0101 ssh_conf.cpp:9]"}},
    {"CurrentStatesRequested",
     2,
     R"({"enable_ssh": true, "enable_telnet": true})",
     [] {
       Ssh({1});
       Telnet({1});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    // A failed SSH query counts as enabled.
    {"FailedSshQueryCountsAsEnabledNoStart",
     1,
     R"({"enable_ssh": true})",
     [] { Ssh({-1}); },
     0,
     {kSsh, kTelnet, kSupport},
     {}},
    {"FailedSshQueryCountsAsEnabledStop",
     1,
     R"({"enable_ssh": false})",
     [] {
       // The -1 is nonzero and so reads as enabled, which makes the request a real switch to off;
       // the 0 then confirms the stop.
       Ssh({-1, 0});
     },
     0,
     {kSsh, kTelnet, kSupport, kStop, kSsh},
     {}},
    // The four telnet events.
    {"TelnetSwitchedOn",
     1,
     R"({"enable_telnet": true})",
     [] {
       Telnet({0, 1});
     },
     0,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED), kSupport},
     {}},
    {"TelnetSwitchedOff",
     1,
     R"({"enable_telnet": false})",
     [] {
       Telnet({1, 0});
     },
     0,
     {kSsh, kTelnet, kTelnetOff, kTelnet, Event(TERMINAL_EVT_TELNET_DISABLED), kSupport},
     {}},
    {"TelnetOnNotConfirmedIsSwitchedBack",
     2,
     R"({"enable_telnet": true, "enable_ssh": true})",
     [] {
       // The second 0 leaves the switch unconfirmed, so telnet is set back to off and enable_ssh
       // is never acted on. SetData() itself sets no error on this path, hence the generic code
       // with its own log message. The switch-back is not confirmed by another query.
       Telnet({0, 0});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLE_FAILED), kTelnetOff},
     {"There is no error setup"}},
    {"TelnetOffNotConfirmedIsSwitchedBack",
     1,
     R"({"enable_telnet": false})",
     [] {
       Telnet({1, 2});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kTelnetOff, kTelnet, Event(TERMINAL_EVT_TELNET_DISABLE_FAILED), kTelnetOn},
     {"There is no error setup"}},
    {"TelnetActionRefused",
     1,
     R"({"enable_telnet": true})",
     [] { orva_fake::Answer("ORVAServiceActionSet:4", {1}); },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kTelnetOn},
     {"cannot set action"}},
    // "supportssh" must be exactly "yes"; a confirmed telnet switch stays.
    {"SupportSshMissingKeepsTelnetSwitch",
     1,
     R"({"enable_telnet": true})",
     [] {
       // With the key gone the lookup cannot yield "yes". The request fails after telnet was
       // confirmed, and since rollbackTelnet is set just for an unconfirmed switch, no kTelnetOff
       // follows.
       orva_fake::CurrentScript().system_conf.clear();
       Telnet({0, 1});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED), kSupport},
     {"cannot set action"}},
    {"SupportSshOtherCase",
     2,
     "{}",
     [] { orva_fake::CurrentScript().system_conf["supportssh"] = "YES"; },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport},
     {"cannot set action"}},
    {"SupportSshNo",
     1,
     R"({"enable_ssh": true})",
     [] { orva_fake::CurrentScript().system_conf["supportssh"] = "no"; },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport},
     {"cannot set action"}},
    // The port.
    {"V2CurrentPort",
     2,
     R"({"ssh_port": 22})",
     [] { Ssh({1}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    {"V2PortIgnoredWhileSshStaysOff",
     2,
     R"({"ssh_port": 2222})",
     [] { Ssh({0}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    {"V2PortIgnoredWhenSshIsStopped",
     2,
     R"({"enable_ssh": false, "ssh_port": 2222})",
     [] {
       // The wanted state decides whether the port is looked at, not the current one: SSH is on at
       // first, yet the port is neither tested nor written because it is about to stop.
       Ssh({1, 0});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, kStop, kSsh},
     {}},
    {"V2NewPortWithSshStarted",
     2,
     R"({"enable_ssh": true, "ssh_port": 2222})",
     [] {
       // The start loads the port written just before it, so no restart is expected. The firewall
       // reload comes last, after the second answer has confirmed the start.
       Ssh({0, 1});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, Conflict(2222), ConfSet(2222, 0, 0), kStart, kSsh, kHup},
     {}},
    {"V2PortConflictKeepsTelnetSwitch",
     2,
     R"({"enable_telnet": true, "ssh_port": 2222})",
     [] {
       Ssh({1});
       Telnet({0, 1});
       // Any nonzero result is a conflict. It is found before the configuration is written, so the
       // stored port stays 22.
       orva_fake::Answer("WebUtils::IsPortConflict", {1});
     },
     TERMINAL_ERR_PORT_CONFLICT,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED), kSupport, kConfGet,
      Conflict(2222)},
     {"Port conflict."}},
    {"V2LowestPort",
     2,
     R"({"ssh_port": 1})",
     [] { Ssh({1}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, Conflict(1), ConfSet(1, 0, 0), kRestart, kHup},
     {}},
    {"V2HighestPort",
     2,
     R"({"ssh_port": 65535})",
     [] { Ssh({1}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, Conflict(65535), ConfSet(65535, 0, 0), kRestart, kHup},
     {}},
    {"V2OutOfRangePortIgnoredWhileSshOff",
     2,
     R"({"ssh_port": 0})",
     [] { Ssh({0}); },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    // The cipher option.
    {"V2CipherOptionIgnoredWithoutSupport",
     2,
     R"({"ssh_hw_acc_cipher_only": true})",
     [] {
       Ssh({1});
       Conf({22, 0, 0});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    {"V2CipherOptionUnchanged",
     2,
     R"({"ssh_hw_acc_cipher_only": true})",
     [] {
       Ssh({1});
       Conf({22, 1, 1});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet},
     {}},
    {"V2CipherChangedSshStaysOffRestartsRelated",
     2,
     R"({"ssh_hw_acc_cipher_only": true})",
     [] {
       // The option goes from 0 to 1 while SSH stays off, so the related services are asked about.
       // Both answer the default 0, so neither is restarted and the request succeeds. The port is
       // unchanged, hence no firewall reload.
       Ssh({0});
       Conf({22, 1, 0});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, ConfSet(22, 1, 1), kSftp, kRsyncd},
     {}},
    {"V2CipherChangedWhileSshIsStopped",
     2,
     R"({"enable_ssh": false, "ssh_hw_acc_cipher_only": false})",
     [] {
       // The configuration is written even though SSH is being stopped, and the stop takes the
       // place of any restart.
       Ssh({1, 0});
       Conf({22, 1, 1});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, ConfSet(22, 1, 0), kStop, kSsh},
     {}},
    // 1 differs from a stored 7; the support flag is written back as read.
    {"V2CipherStoredOtherThanOne",
     2,
     R"({"ssh_hw_acc_cipher_only": true})",
     [] {
       Ssh({1});
       Conf({22, 5, 7});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, ConfSet(22, 5, 1), kRestart},
     {}},
    {"V1IgnoresVersion2Parameters",
     1,
     R"({"ssh_port": 2222, "ssh_hw_acc_cipher_only": true})",
     [] {
       // The scripted support flag and differing values would lead to a write if version 1 reached
       // the configuration step; the missing kConfGet shows that it does not even read it.
       Ssh({1});
       Conf({22, 1, 0});
     },
     0,
     {kSsh, kTelnet, kSupport},
     {}},
    // The SSH shell service.
    {"SshStartNotConfirmedIsStoppedAgain",
     1,
     R"({"enable_ssh": true})",
     [] {
       Ssh({0, 0});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kStart, kSsh, kStop},
     {"There is no error setup"}},
    {"SshStopNotConfirmedIsStartedAgain",
     1,
     R"({"enable_ssh": false})",
     [] {
       Ssh({1, 1});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kStop, kSsh, kStart},
     {"There is no error setup"}},
    {"SshStartRefused",
     1,
     R"({"enable_ssh": true})",
     [] { orva_fake::Answer("OLIBServiceStart", {1}); },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kStart},
     {"cannot set action"}},
    {"SshStopRefused",
     1,
     R"({"enable_ssh": false})",
     [] {
       Ssh({1});
       // A refused stop returns before the confirming query and sets no rollback, so no start
       // follows.
       orva_fake::Answer("OLIBServiceStop", {-1});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kStop},
     {"cannot set action"}},
    // Later failures.
    {"FirewallReloadFailsStillSucceeds",
     2,
     R"({"ssh_port": 2222})",
     [] {
       Ssh({1});
       // A negative reload result is logged but leaves the answer a success, as the restarted
       // daemon already uses the new port.
       orva_fake::Answer("ORVAFwRuleHup", {-1});
     },
     0,
     {kSsh, kTelnet, kSupport, kConfGet, Conflict(2222), ConfSet(2222, 0, 0), kRestart, kHup},
     {"Failed to reload firewall rules"}},
    {"ConfigurationWriteFailsKeepsTelnetSwitch",
     2,
     R"({"enable_telnet": true, "ssh_port": 2222})",
     [] {
       Ssh({1});
       Telnet({0, 1});
       orva_fake::Answer("ORVAServiceSSHConfSet", {-1});
       orva_fake::CurrentScript().last_error = {OLIBC_ERR_REJECTED, "ssh_conf.cpp", 40};
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED), kSupport, kConfGet,
      Conflict(2222), ConfSet(2222, 0, 0), kErrCode, kErrFile, kErrLine},
     {"Failed to set SSH config.[0x0105 ssh_conf.cpp:40]"}},
    {"SshRestartFailsAfterThePortIsWritten",
     2,
     R"({"ssh_port": 2222})",
     [] {
       Ssh({1});
       // The port has been written by the time the restart fails. It is not written back, and the
       // early return skips the firewall reload.
       orva_fake::Answer("OLIBServiceRestart:ssh-shell", {-1});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kConfGet, Conflict(2222), ConfSet(2222, 0, 0), kRestart},
     {"cannot restart ssh service"}},
    {"RelatedRestartFails",
     2,
     R"({"ssh_hw_acc_cipher_only": true})",
     [] {
       // SSH is unscripted and therefore off, which selects the related services. The failed sftp
       // restart ends that step before rsyncd is asked about, and both the inner and the outer
       // failure are logged.
       Conf({22, 1, 0});
       orva_fake::Answer("OLIBServiceIsEnabled:sftp", {1});
       orva_fake::Answer("OLIBServiceRestart:sftp", {-1});
     },
     TERMINAL_ERR_GENERIC,
     {kSsh, kTelnet, kSupport, kConfGet, ConfSet(22, 1, 1), kSftp, kSftpRestart},
     {"cannot restart sftp service", "cannot restart sshd"}},
};

INSTANTIATE_TEST_SUITE_P(Paths, SetDataTest, ::testing::ValuesIn(kSetCases),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                           // The name becomes part of the test's name, so it must be unique within
                           // the table and hold letters, digits and underscores only.
                           return info.param.name;
                         });

// A port outside 1..65535 that is to be used would leave the SSH daemon
// unable to start: it is refused as a bad parameter before the conflict
// test, and nothing SSH-related changes; a telnet switch already made stays.
class SetDataPortRangeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

TEST_P(SetDataPortRangeTest, RefusedBeforeAnythingIsWritten) {
  Ssh({1});
  Telnet({0, 1});
  Json::Value params = orva_fake::ParseJson(R"({"enable_telnet": true})");
  params["ssh_port"] = GetParam();
  ORVA::APIRequest request(params);
  ORVA::APIResponse response;

  TerminalServiceHandler(&request, &response).Set(2);

  // The list ends at the configuration read: no conflict test, no write and no restart. No
  // kTelnetOff follows either, so the confirmed telnet switch stays.
  EXPECT_THAT(orva_fake::PlatformCalls(),
              ElementsAre(kSsh, kTelnet, kTelnetOn, kTelnet, Event(TERMINAL_EVT_TELNET_ENABLED),
                          kSupport, kConfGet));
  EXPECT_THAT(orva_fake::LogMessages(), ElementsAre("wrong the paramter: ssh_port"));
  // A port of the wrong type, such as "22", gives the same message and code, so the file name
  // shows that the range check in SetData() refused this one.
  EXPECT_EQ(orva_fake::LogLines()[0].file, "SetData.cpp");
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_BAD_PARAM);
}

// 0 and 65536 lie just outside the limits, whose accepted ends 1 and 65535 are cases above. The
// negative values show that the test is made on the signed number, before the cast to uint32_t.
INSTANTIATE_TEST_SUITE_P(OutOfRange, SetDataPortRangeTest,
                         ::testing::Values(0, -1, 65536, INT_MAX, INT_MIN));

}  // namespace
