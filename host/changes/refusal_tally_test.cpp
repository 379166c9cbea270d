#include "host/changes/refusal_tally.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace orva_host {
namespace {

class RecordingTrail : public AuditTrail {
 public:
  void Record(const ORVAAuditRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    rows.push_back(record);
  }
  std::vector<ORVAAuditRecord> Rows() {
    std::lock_guard<std::mutex> lock(mutex);
    return rows;
  }
  std::mutex mutex;
  std::vector<ORVAAuditRecord> rows;
};

// A flood is one row per address and minute with its count; other
// addresses and other minutes get rows of their own; nothing is written
// before its minute ends.
TEST(RefusalTallyTest, OneRowPerAddressAndMinuteWithTheCount) {
  RecordingTrail trail;
  std::atomic<time_t> now{6000};  // a minute's start
  {
    RefusalTally tally(&trail, std::chrono::seconds(60), [&] { return now.load(); });
    for (int i = 0; i < 1000; ++i) tally.Count("10.0.0.1", "alice", 1004, "wrong password");
    tally.Count("10.0.0.1", "alice", 1009, "too many failed logins");
    tally.Count("10.0.0.2", "bob", 1004, "wrong password");
    tally.Count("10.0.0.2", kUnknownUser, 1004, "no such account");
    tally.WriteEnded();
    EXPECT_TRUE(trail.Rows().empty()) << "the minute is not over";
    now = 6059;
    tally.Count("10.0.0.1", "alice", 1009, "too many failed logins");
    now = 6060;
    tally.Count("10.0.0.1", "alice", 1009, "too many failed logins");
    tally.WriteEnded();
    const std::vector<ORVAAuditRecord> rows = trail.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "refused");
    EXPECT_EQ(rows[0].address, "10.0.0.1");
    EXPECT_EQ(rows[0].user, "alice");
    EXPECT_EQ(rows[0].code, 1009);
    EXPECT_EQ(rows[0].params, R"({"attempts":1002,"since":6000})");
    EXPECT_EQ(rows[0].detail, "1002 refused logins: wrong password, too many failed logins");
    EXPECT_EQ(rows[1].address, "10.0.0.2");
    EXPECT_EQ(rows[1].user, "(several users)");
    EXPECT_EQ(rows[1].params, R"({"attempts":2,"since":6000})");
  }
  // The destructor writes the minute still open.
  const std::vector<ORVAAuditRecord> rows = trail.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].params, R"({"attempts":1,"since":6060})");
}

TEST(RefusalTallyTest, AddressesPastTheCapShareOneRow) {
  RecordingTrail trail;
  {
    RefusalTally tally(&trail, std::chrono::seconds(60), [] { return time_t{120}; });
    for (size_t i = 0; i < RefusalTally::kMaxAddresses + 50; ++i) {
      tally.Count("fd00:" + std::to_string(i) + "::/64", "x", 1004, "wrong token");
    }
  }
  const std::vector<ORVAAuditRecord> rows = trail.Rows();
  ASSERT_EQ(rows.size(), RefusalTally::kMaxAddresses + 1);
  size_t others = 0;
  for (const ORVAAuditRecord& r : rows) {
    if (r.address == "(other addresses)") {
      ++others;
      EXPECT_EQ(r.params, R"({"attempts":50,"since":120})");
    }
  }
  EXPECT_EQ(others, 1u);
}

// A name that is no known user (a password typed into the name field) is
// written as "(unknown user)"; the check runs when the row is written.
TEST(RefusalTallyTest, UnknownNamesAreNotKept) {
  RecordingTrail trail;
  {
    RefusalTally tally(
        &trail, std::chrono::seconds(60), [] { return time_t{60}; },
        [](const std::string& user) { return user == "alice"; });
    tally.Count("10.0.0.1", "alice", 1004, "wrong password");
    tally.Count("10.0.0.2", "hunter2-typed-as-a-name", 1004, "wrong password");
  }
  const std::vector<ORVAAuditRecord> rows = trail.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user, "alice");
  EXPECT_EQ(rows[1].user, "(unknown user)");
}

// The tally's own thread writes a minute's row without anyone asking.
TEST(RefusalTallyTest, EndedMinutesAreWrittenByTheTallysThread) {
  RecordingTrail trail;
  RefusalTally tally(&trail, std::chrono::seconds(1));
  tally.Count("127.0.0.1", "alice", 1004, "wrong password");
  for (int i = 0; i < 50 && trail.Rows().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(trail.Rows().size(), 1u);
  EXPECT_EQ(trail.Rows()[0].user, "alice");
}

}  // namespace
}  // namespace orva_host
