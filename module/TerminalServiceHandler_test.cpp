/*
 * Tests how the handler turns recorded error codes and finished operations into an answer. Some
 * tests call SetError and ReportError directly, others run Get or Set with the fake platform
 * scripted to fail, and then compare the response and the log.
 */
#include "module/TerminalServiceHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/fake/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ErrorReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_fake::Reset(); }
  ORVA::APIRequest request;
  ORVA::APIResponse response;
  // Declared last, so the request and response it points to are constructed before it and
  // destroyed after it.
  TerminalServiceHandler handler{&request, &response};
};

TEST_F(ErrorReportingTest, FirstRecordedCodeWins) {
  handler.SetError(TERMINAL_ERR_BAD_PARAM);
  handler.SetError(TERMINAL_ERR_GENERIC);
  handler.SetError(TERMINAL_ERR_PORT_CONFLICT);
  handler.ReportError();
  EXPECT_THAT(orva_fake::CallLog(), ElementsAre("APIResponse::SetError(2402, null)"));
  EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
}

TEST_F(ErrorReportingTest, NothingRecordedAnswersGenericAfterOneLine) {
  handler.ReportError();
  EXPECT_THAT(orva_fake::CallLog(), ElementsAre("APIResponse::SetError(2401, null)"));
  const std::vector<orva_fake::LogLine> lines = orva_fake::LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].file, "TerminalServiceHandler.cpp");
  // Only a positive line number is required, so edits that move the logging statement do not break
  // the test.
  EXPECT_GT(lines[0].line, 0);
  EXPECT_EQ(lines[0].message, "There is no error setup");
}

TEST_F(ErrorReportingTest, SuccessfulSetAnswersJsonNull) {
  handler.Set(1);
  ASSERT_EQ(response.AnswerCount(), 1);
  EXPECT_TRUE(response.Succeeded());
  EXPECT_EQ(response.Data().type(), Json::nullValue);
  EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
}

TEST_F(ErrorReportingTest, FailedGetAnswersOnlyTheCodeWithNullData) {
  // Version 2 has set "enable_ssh" and "enable_telnet" before the
  // configuration read fails.
  orva_fake::Answer("OLIBServiceIsEnabled:ssh-shell", {1});
  // A result of -1 makes the configuration read fail, and that step logs the one line counted
  // below.
  orva_fake::Answer("ORVAServiceSSHConfGet", {-1});
  handler.Get(2);
  ASSERT_EQ(response.AnswerCount(), 1);
  EXPECT_FALSE(response.Succeeded());
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_GENERIC);
  EXPECT_TRUE(response.Data().isNull());
  // The recorded code is answered: ReportError adds no line of its own.
  EXPECT_EQ(orva_fake::LogLines().size(), 1u);
}

TEST_F(ErrorReportingTest, FailedSetWithoutARecordedCodeAnswersGeneric) {
  // SSH start accepted but never confirmed records no code.
  ORVA::APIRequest start(orva_fake::ParseJson(R"({"enable_ssh": true})"));
  // The fixture's handler is bound to the empty request, so a temporary one serves this request
  // and answers into the same response.
  TerminalServiceHandler(&start, &response).Set(1);
  EXPECT_EQ(response.ErrorCode(), TERMINAL_ERR_GENERIC);
  EXPECT_THAT(orva_fake::LogMessages(), ElementsAre("There is no error setup"));
}

}  // namespace
