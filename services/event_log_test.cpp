/*
 * Exercises the event log through its exported calls, each test on a TestRoot of its own.
 * ORVALogSet1 returns nothing, so its effect is checked by reading rows back with ORVALogRecent or
 * by asking OLIBCErrGet right after the call.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/event_catalogue.h"
#include "services/test_root.h"

namespace orva {
namespace {

TEST(EventLogTest, TelnetEventsAreStoredWithTheirMessages) {
  TestRoot root;
  // The last id has no text of its own and expects the fallback, which spells the id in
  // hexadecimal.
  const struct {
    int32_t id;
    const char* message;
  } kCases[] = {{0x11B00100, "Telnet service was enabled."},
                {0x11B00101, "Telnet service was disabled."},
                {0x11B00106, "Failed to enable Telnet service."},
                {0x11B00107, "Failed to disable Telnet service."},
                {0x11B00999, "System event 0x11B00999."}};
  // Both times are whole seconds, so an event written within the same second is equal, not later.
  time_t before = time(nullptr);
  int64_t last_id = 0;
  for (const auto& c : kCases) {
    ORVALogSet1(2, 1, c.id, "", "", "", "");
    std::vector<ORVALogEvent> events;
    ASSERT_EQ(ORVALogRecent(1, &events), 0);
    ASSERT_EQ(events.size(), 1u);
    const ORVALogEvent& e = events[0];
    EXPECT_GT(e.id, last_id);
    last_id = e.id;
    EXPECT_GE(e.time, before);
    EXPECT_EQ(e.category, 2);
    EXPECT_EQ(e.level, 1);
    EXPECT_EQ(e.event_id, c.id);
    EXPECT_EQ(e.message, c.message);
    for (const std::string& a : e.args) EXPECT_EQ(a, "");
  }
  std::vector<ORVALogEvent> all;
  ASSERT_EQ(ORVALogRecent(100, &all), 0);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().event_id, 0x11B00999);  // newest first
  EXPECT_EQ(all.back().event_id, 0x11B00100);
}

TEST(EventLogTest, ArgumentsAreStoredVerbatim) {
  TestRoot root;
  // Pasted into the SQL text, the quote and parenthesis would end the INSERT early. As a bound
  // value it is plain text, and the read below also shows that the table still exists.
  const char* tricky = "x'); DROP TABLE events; --";
  ORVALogSet1(2, 1, 0x11B00100, tricky, "\"quoted\"", "", "ünïcode");
  std::vector<ORVALogEvent> events;
  ASSERT_EQ(ORVALogRecent(10, &events), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[0], tricky);
  EXPECT_EQ(events[0].args[1], "\"quoted\"");
  EXPECT_EQ(events[0].args[3], "ünïcode");
}

TEST(EventLogTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  TestRoot root;
  constexpr int kThreads = 4, kProcesses = 3, kEach = 50;
  std::vector<pid_t> children;
  // The children are forked before this test starts its threads, since a fork copies only the
  // calling thread and could leave a lock held by another one locked for good in the child.
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        ORVALogSet1(2, 1, 0x11B00101, "process", "", "", "");
        // An expectation failing in a child would not reach the parent, so the exit status carries
        // the result. _exit also skips the destructors, so a child does not tear down the root
        // that the others still use.
        if (OLIBCErrGet() != OLIBC_ERR_NONE) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kEach; ++i) {
        ORVALogSet1(2, 1, 0x11B00100, "thread", "", "", "");
        if (OLIBCErrGet() != OLIBC_ERR_NONE) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);
  std::vector<ORVALogEvent> events;
  ASSERT_EQ(ORVALogRecent(10000, &events), 0);
  // (4 + 3) * 50 = 350 rows, well below the limit of 10000 asked for.
  EXPECT_EQ(events.size(), static_cast<size_t>((kThreads + kProcesses) * kEach));
}

TEST(EventLogTest, UnwritableDatabaseSetsTheLastError) {
  TestRoot root;
  // rmdir takes only an empty directory, so the database and its WAL companions go first. Without
  // the directory SQLite cannot create the file again.
  unlink(root.Path("var/log/events.db").c_str());
  unlink(root.Path("var/log/events.db-wal").c_str());
  unlink(root.Path("var/log/events.db-shm").c_str());
  ASSERT_EQ(rmdir(root.Path("var/log").c_str()), 0);
  ORVALogSet1(2, 1, 0x11B00100, "", "", "", "");
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_DATABASE);
  // Starts with one element, so that being empty afterwards proves the failed call cleared it.
  std::vector<ORVALogEvent> events(1);
  EXPECT_LT(ORVALogRecent(10, &events), 0);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orva
