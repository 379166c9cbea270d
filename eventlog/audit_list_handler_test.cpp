/*
 * Drives AuditList against the recording fake platform and checks the answer, the platform call it
 * led to and the lines it logged. The fixture owns a Recording and publishes it through the global
 * `recording`, which the fake uses without a null check, so it has to be set before the first
 * request. Call turns JSON text into a request and keeps the answer in response_ for the test to
 * compare.
 */
#include "eventlog/audit_list_handler.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/event_log_handler.h"
#include "eventlog/fake_platform_log.h"

namespace {

// Text that does not parse fails the test without stopping it, since EXPECT_TRUE lets the function
// go on and return a value.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

class AuditListTest : public ::testing::Test {
 protected:
  // 25 rows, newest first: ids 25..1; every fifth a change by "alice", the
  // others logins of "bob".
  void SetUp() override {
    recording = &rec_;
    // The fake keeps the order it is given and does not sort, so the rows go in newest first. The
    // changes get ids 25, 20, 15, 10 and 5.
    for (int64_t id = 25; id > 0; --id) {
      ORVAAuditRecord r;
      r.id = id;
      r.time = 1700000000 + id;
      r.kind = id % 5 == 0 ? "change" : "login";
      r.user = id % 5 == 0 ? "alice" : "bob";
      r.address = "127.0.0.1";
      rec_.audit_rows.push_back(r);
    }
  }
  // rec_ is destroyed with the fixture; the reset keeps the global from pointing at it afterwards.
  void TearDown() override { recording = nullptr; }

  void Call(const std::string& params) {
    ORVA::APIRequest request(ParseJson(params));
    // A new response for each request, because the table tests call this in a loop and AnswerCount
    // has to be 1 every time.
    response_ = std::make_unique<ORVA::APIResponse>();
    AuditList(&request, response_.get());
  }

  std::vector<int64_t> Ids() const {
    std::vector<int64_t> ids;
    for (const Json::Value& row : response_->Data()["rows"]) ids.push_back(row["id"].asInt64());
    return ids;
  }

  Recording rec_;
  std::unique_ptr<ORVA::APIResponse> response_;
};

TEST_F(AuditListTest, AnswersEveryFieldWithRecordedJsonAsJson) {
  rec_.audit_rows.clear();
  ORVAAuditRecord r;
  r.id = 7;
  r.time = 1700000007;
  r.kind = "change";
  r.user = "alice";
  r.address = "::1";
  r.api = "ORVA.Core.Terminal";
  r.version = 2;
  r.method = "set";
  r.params = R"({"ssh_port":2222})";
  r.code = 0;
  r.before = R"({"ssh_port":22})";
  r.after = R"({"ssh_port":2222})";
  r.intent = 5;
  r.outcome = "applied";
  rec_.audit_rows.push_back(r);
  // Only some fields are set. The others show what a row with nothing recorded answers: null for
  // params, before and after, 0 for time, version and intent, and empty text for the remaining
  // strings.
  ORVAAuditRecord login;
  login.id = 6;
  login.kind = "login";
  login.user = "bob";
  login.code = 1004;
  login.detail = "wrong user name or password";
  rec_.audit_rows.push_back(login);

  Call("{}");
  ASSERT_EQ(response_->AnswerCount(), 1);
  ASSERT_TRUE(response_->Succeeded());
  EXPECT_EQ(response_->Data(), ParseJson(R"({"rows": [
      {"id": 7, "time": 1700000007, "kind": "change", "user": "alice", "address": "::1",
       "api": "ORVA.Core.Terminal", "version": 2, "method": "set",
       "params": {"ssh_port": 2222}, "code": 0,
       "before": {"ssh_port": 22}, "after": {"ssh_port": 2222}, "detail": "",
       "intent": 5, "outcome": "applied"},
      {"id": 6, "time": 0, "kind": "login", "user": "bob", "address": "", "api": "",
       "version": 0, "method": "", "params": null, "code": 1004, "before": null,
       "after": null, "detail": "wrong user name or password", "intent": 0, "outcome": ""}
    ], "total": 2, "page": 1, "limit": 20})"));
  EXPECT_TRUE(rec_.log.empty());
}

// Which parameters reach the platform as which filter, and which rows come
// back.
TEST_F(AuditListTest, FiltersAndPagesNewestFirst) {
  // The expected offset is (page - 1) * limit: page 3 with limit 4 skips 8 rows, ids 25 to 18, and
  // answers 17 to 14. The total counts matching rows before paging, so page 9 skips 160, gets no
  // rows and still reports 25.
  const struct {
    const char* params;
    const char* platform_call;
    std::vector<int64_t> ids;
    int64_t total;
  } kCases[] = {
      {"{}",
       "ORVAAuditList(kind= user= offset=0 limit=20)",
       {25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6},
       25},
      {R"({"page": 2})", "ORVAAuditList(kind= user= offset=20 limit=20)", {5, 4, 3, 2, 1}, 25},
      {R"({"page": 3, "limit": 4})",
       "ORVAAuditList(kind= user= offset=8 limit=4)",
       {17, 16, 15, 14},
       25},
      {R"({"kind": "change"})",
       "ORVAAuditList(kind=change user= offset=0 limit=20)",
       {25, 20, 15, 10, 5},
       5},
      {R"({"user": "alice", "limit": 2, "page": 2})",
       "ORVAAuditList(kind= user=alice offset=2 limit=2)",
       {15, 10},
       5},
      {R"({"kind": "login", "user": "alice"})",
       "ORVAAuditList(kind=login user=alice offset=0 limit=20)",
       {},
       0},
      {R"({"page": 9})", "ORVAAuditList(kind= user= offset=160 limit=20)", {}, 25},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    // rec_ lives through the whole loop; without this the exact comparison below would also see
    // the calls of earlier cases.
    rec_.calls.clear();
    Call(c.params);
    ASSERT_EQ(response_->AnswerCount(), 1);
    ASSERT_TRUE(response_->Succeeded());
    EXPECT_EQ(rec_.calls, std::vector<std::string>{c.platform_call});
    EXPECT_EQ(Ids(), c.ids);
    EXPECT_EQ(response_->Data()["total"].asInt64(), c.total);
  }
}

TEST_F(AuditListTest, RefusesParametersOutsideTheRulesBeforeReading) {
  // Null counts as a present value of the wrong type, not as an absent parameter, and 10.0 is
  // refused although it is integral. The limits 0 and 101 sit just outside the range.
  const struct {
    const char* params;
    const char* name;
  } kCases[] = {
      {R"({"kind": "delete"})", "kind"}, {R"({"kind": 1})", "kind"},
      {R"({"user": 7})", "user"},        {R"({"user": null})", "user"},
      {R"({"page": 0})", "page"},        {R"({"page": 1.5})", "page"},
      {R"({"page": "2"})", "page"},      {R"({"limit": 101})", "limit"},
      {R"({"limit": 0})", "limit"},      {R"({"limit": 10.0})", "limit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    rec_.calls.clear();
    rec_.log.clear();
    Call(c.params);
    ASSERT_EQ(response_->AnswerCount(), 1);
    EXPECT_FALSE(response_->Succeeded());
    EXPECT_EQ(response_->ErrorCode(), EVENTLOG_ERR_BAD_PARAM);
    EXPECT_TRUE(rec_.calls.empty());
    ASSERT_EQ(rec_.log.size(), 1u);
    EXPECT_NE(rec_.log[0].find(std::string("wrong the paramter: ") + c.name), std::string::npos)
        << rec_.log[0];
  }
}

TEST_F(AuditListTest, UnreadableTrailAnswersGenericError) {
  // The fake still records the call, then returns this value with no rows.
  rec_.result = -1;
  Call("{}");
  ASSERT_EQ(response_->AnswerCount(), 1);
  EXPECT_FALSE(response_->Succeeded());
  EXPECT_EQ(response_->ErrorCode(), EVENTLOG_ERR_GENERIC);
  ASSERT_EQ(rec_.log.size(), 1u);
  EXPECT_NE(rec_.log[0].find("cannot read the audit trail"), std::string::npos) << rec_.log[0];
}

}  // namespace
