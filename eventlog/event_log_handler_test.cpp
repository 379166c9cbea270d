/*
 * Runs EventLogGet against the recording fake platform and checks the answer, the platform call
 * and the log. The fixture fills a Recording with 30 rows and points the global `recording` at it
 * for the length of a test; Call then sends one request. EventLogLimitTest reuses that fixture
 * with a table of parameters, one test per entry.
 */
#include "eventlog/event_log_handler.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "eventlog/fake_platform_log.h"
#include "platform/orva_platform_admin.h"

namespace {

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

class EventLogGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording = &rec_;
    // Newest first, as the fake serves rows in the order given. With 30 rows, a limit can fall
    // below or above what the log holds.
    for (int64_t id = 30; id > 0; --id) {
      ORVALogEvent row{};
      row.id = id;
      row.time = 1700000000 + id;
      row.category = 2;
      row.level = 1;
      // This is 296747264 in the decimal form that the expected JSON uses.
      row.event_id = 0x11B00100;
      row.message = "telnet service enabled " + std::to_string(id);
      rec_.rows.push_back(row);
    }
  }
  // The fake must not keep a pointer to rec_, which is destroyed with the fixture.
  void TearDown() override { recording = nullptr; }

  // Serves one request whose parameters are the JSON object `params`.
  void Call(const std::string& params) {
    ORVA::APIRequest request(ParseJson(params));
    EventLogGet(&request, &response_);
  }

  Recording rec_;
  // One response serves the whole test, so each test sends a single request.
  ORVA::APIResponse response_;
};

TEST_F(EventLogGetTest, AnswersNewestRowsWithTheirFields) {
  Call(R"({"limit": 2})");
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"ORVALogRecent(2)"});
  ASSERT_EQ(response_.AnswerCount(), 1);
  ASSERT_TRUE(response_.Succeeded());
  EXPECT_EQ(response_.Data(), ParseJson(R"({"events": [
      {"id": 30, "time": 1700000030, "event_id": 296747264, "message": "telnet service enabled 30"},
      {"id": 29, "time": 1700000029, "event_id": 296747264, "message": "telnet service enabled 29"}
  ]})"));
  EXPECT_TRUE(rec_.log.empty());
}

TEST_F(EventLogGetTest, EmptyLogAnswersAnEmptyList) {
  rec_.rows.clear();
  Call("{}");
  ASSERT_TRUE(response_.Succeeded());
  EXPECT_EQ(response_.Data(), ParseJson(R"({"events": []})"));
}

TEST_F(EventLogGetTest, UnreadableLogAnswersGenericError) {
  rec_.result = -1;
  Call("{}");
  // The request has no limit, so the default of 10 reaches the platform before the read fails.
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"ORVALogRecent(10)"});
  ASSERT_EQ(response_.AnswerCount(), 1);
  EXPECT_FALSE(response_.Succeeded());
  EXPECT_EQ(response_.ErrorCode(), EVENTLOG_ERR_GENERIC);
  EXPECT_TRUE(response_.Data().isNull());
  ASSERT_EQ(rec_.log.size(), 1u);
  EXPECT_NE(rec_.log[0].find("ERR ORVA.Core.EventLog:"), std::string::npos) << rec_.log[0];
  EXPECT_NE(rec_.log[0].find(" cannot read the event log"), std::string::npos) << rec_.log[0];
}

// The parameter rules: which "limit" values reach the platform, and as what.
struct LimitCase {
  const char* params;
  int32_t platform_limit;  // -1: refused before any platform call
};

// GoogleTest finds this overload by argument-dependent lookup and shows a failing case by its JSON
// text.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.params; }

class EventLogLimitTest : public EventLogGetTest,
                          public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EventLogLimitTest, AcceptsOnlyIntegersFrom1To100) {
  const LimitCase& c = GetParam();
  Call(c.params);
  ASSERT_EQ(response_.AnswerCount(), 1);
  // A refused limit must leave no platform call and exactly one log line; an accepted one must
  // leave one call and no log line.
  if (c.platform_limit < 0) {
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_FALSE(response_.Succeeded());
    EXPECT_EQ(response_.ErrorCode(), EVENTLOG_ERR_BAD_PARAM);
    EXPECT_TRUE(response_.Data().isNull());
    ASSERT_EQ(rec_.log.size(), 1u);
    EXPECT_NE(rec_.log[0].find(" wrong the paramter: limit"), std::string::npos) << rec_.log[0];
  } else {
    EXPECT_EQ(rec_.calls,
              std::vector<std::string>{"ORVALogRecent(" + std::to_string(c.platform_limit) + ")"});
    EXPECT_TRUE(response_.Succeeded());
    // The log holds 30 rows, so limit 100 answers 30 events and limit 1 answers one.
    EXPECT_EQ(response_.Data()["events"].size(),
              static_cast<unsigned>(std::min(c.platform_limit, 30)));
    EXPECT_TRUE(rec_.log.empty());
  }
}

// 4294967306 is 2^32 + 10: cut to 32 bits before the range check, it would pass as 10. The real
// 10.0 is refused because only a number sent as an integer counts, and an unrelated parameter
// leaves the default of 10 in place.
INSTANTIATE_TEST_SUITE_P(
    Limits, EventLogLimitTest,
    ::testing::Values(LimitCase{"{}", 10}, LimitCase{R"({"other": 5})", 10},
                      LimitCase{R"({"limit": 1})", 1}, LimitCase{R"({"limit": 100})", 100},
                      LimitCase{R"({"limit": 0})", -1}, LimitCase{R"({"limit": -3})", -1},
                      LimitCase{R"({"limit": 101})", -1}, LimitCase{R"({"limit": 4294967306})", -1},
                      LimitCase{R"({"limit": 10.0})", -1}, LimitCase{R"({"limit": 2.5})", -1},
                      LimitCase{R"({"limit": "10"})", -1}, LimitCase{R"({"limit": true})", -1},
                      LimitCase{R"({"limit": null})", -1}, LimitCase{R"({"limit": [5]})", -1}));

}  // namespace
