/*
 * Checks which dependent service is restarted and what a failure leaves behind. Each row scripts
 * the two "enabled" queries and the restart, then lists the exact calls, log messages and result
 * expected. Since the handler's recorded error cannot be read directly, the tests call ReportError
 * and look at the response and the log. A last test covers an error that was set before the
 * restart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/TerminalServiceHandler.h"
#include "tests/fake/fake_platform.h"

namespace {

struct RestartCase {
  const char* name;
  int32_t sftp_enabled;
  int32_t rsyncd_enabled;
  int32_t restart_result;  // of whichever restart is made
  int32_t result;
  // In the order made; a call absent from this list must not happen.
  std::vector<std::string> calls;
  std::vector<std::string> log;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// Spelled as the fake records calls, so the rows can be compared as plain strings.
const char kSftpQuery[] = R"(OLIBServiceIsEnabled("sftp"))";
const char kRsyncdQuery[] = R"(OLIBServiceIsEnabled("rsyncd"))";
const char kSftpRestart[] = R"(OLIBServiceRestart("sftp"))";
const char kRsyncdRestart[] = R"(OLIBServiceRestart("rsyncd"))";

class RestartSSHRelatedServiceTest : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

TEST_P(RestartSSHRelatedServiceTest, RestartsSftpElseRsyncd) {
  const RestartCase& c = GetParam();
  orva_fake::Answer("OLIBServiceIsEnabled:sftp", {c.sftp_enabled});
  orva_fake::Answer("OLIBServiceIsEnabled:rsyncd", {c.rsyncd_enabled});
  // No service name in the key: the answer serves either restart, and calls tells which one was
  // made.
  orva_fake::Answer("OLIBServiceRestart", {c.restart_result});
  ORVA::APIRequest request;
  ORVA::APIResponse response;
  TerminalServiceHandler handler(&request, &response);

  EXPECT_EQ(handler.RestartSSHRelatedService(), c.result);
  // With sftp enabled, the list shows that rsyncd is not even queried.
  EXPECT_EQ(orva_fake::PlatformCalls(), c.calls);
  EXPECT_EQ(orva_fake::LogMessages(), c.log);

  // A failure records 2401; success records nothing, which ReportError
  // shows by logging that no error was set up.
  handler.ReportError();
  // Holds in both outcomes, because ReportError answers the generic code when no error was set;
  // the log has to tell them apart.
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_GENERIC);
  if (c.result == 0) {
    EXPECT_EQ(orva_fake::LogMessages().back(), "There is no error setup");
  } else {
    // With an error recorded, ReportError adds no line of its own.
    EXPECT_EQ(orva_fake::LogMessages(), c.log);
  }
}

// Only a negative restart result is a failure, so 3 still gives 0. For the "enabled" queries -1
// counts as yes, so a failed query leads to a restart. If the sftp restart fails, the function
// returns at once and rsyncd stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Services, RestartSSHRelatedServiceTest,
    ::testing::Values(
        RestartCase{"BothEnabledRestartsOnlySftp", 1, 1, 0, 0, {kSftpQuery, kSftpRestart}, {}},
        RestartCase{"FailedSftpQueryCountsAsEnabled", -1, 0, 0, 0, {kSftpQuery, kSftpRestart}, {}},
        RestartCase{"NeitherEnabledRestartsNothing", 0, 0, 0, 0, {kSftpQuery, kRsyncdQuery}, {}},
        RestartCase{"RsyncdAlone", 0, 1, 0, 0, {kSftpQuery, kRsyncdQuery, kRsyncdRestart}, {}},
        RestartCase{"FailedRsyncdQueryCountsAsEnabled",
                    0,
                    -1,
                    0,
                    0,
                    {kSftpQuery, kRsyncdQuery, kRsyncdRestart},
                    {}},
        RestartCase{"PositiveRestartResultIsSuccess",
                    0,
                    1,
                    3,
                    0,
                    {kSftpQuery, kRsyncdQuery, kRsyncdRestart},
                    {}},
        RestartCase{"SftpRestartFailsAndRsyncdIsNotTried",
                    1,
                    1,
                    -1,
                    -1,
                    {kSftpQuery, kSftpRestart},
                    {"cannot restart sftp service"}},
        RestartCase{"RsyncdRestartFails",
                    0,
                    1,
                    -1,
                    -1,
                    {kSftpQuery, kRsyncdQuery, kRsyncdRestart},
                    {"cannot restart rsync service"}}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// The first error wins: the generic code set by the failed restart does not replace the port
// conflict.
TEST(RestartSSHRelatedServiceEarlierError, AnEarlierCodeStays) {
  orva_fake::Reset();
  orva_fake::Answer("OLIBServiceIsEnabled:sftp", {1});
  // This key names the service, so only a restart of sftp is scripted to fail.
  orva_fake::Answer("OLIBServiceRestart:sftp", {-1});
  ORVA::APIRequest request;
  ORVA::APIResponse response;
  TerminalServiceHandler handler(&request, &response);
  // Must come before the restart, or the generic code would be the earlier one.
  handler.SetError(TERMINAL_ERR_PORT_CONFLICT);
  EXPECT_EQ(handler.RestartSSHRelatedService(), -1);
  handler.ReportError();
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_PORT_CONFLICT);
}

}  // namespace
