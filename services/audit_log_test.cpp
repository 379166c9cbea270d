/*
 * Drives the audit trail through ORVAAuditAppend and ORVAAuditList against a real SQLite database
 * under a TestRoot, with a fresh root for each test or case. Row builds a record, List reads the
 * trail back and All is the filter that asks for the whole of it. Some tests open events.db a
 * second time with plain sqlite3, to act as another writer or as an older start. Faults are
 * switched on and off by rewriting etc/faults.conf between calls. The limits are small, so that
 * the exact pruning arithmetic can be checked from the row counts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

// Far above what the tests using it write, so that nothing is pruned and row counts are exact.
constexpr int64_t kRoomy = 1000;

ORVAAuditRecord Row(const std::string& kind, const std::string& user, int32_t code = 0) {
  ORVAAuditRecord r;
  r.kind = kind;
  r.user = user;
  r.address = "127.0.0.1";
  r.code = code;
  return r;
}

// A failed read is reported with EXPECT, since gtest's ASSERT macros return without a value and
// cannot be used in a function that returns one. The caller then gets an empty vector.
std::vector<ORVAAuditRecord> List(const ORVAAuditFilter& filter, int64_t* total = nullptr) {
  std::vector<ORVAAuditRecord> rows;
  EXPECT_EQ(ORVAAuditList(filter, &rows, total), 0);
  return rows;
}

// An empty kind or user and an after_id of 0 add no SQL condition, so only the limit has to be
// raised for a full listing.
ORVAAuditFilter All() {
  ORVAAuditFilter f;
  f.limit = 100000;
  return f;
}

TEST(AuditLogTest, RowsKeepEveryFieldVerbatimNewestFirst) {
  TestRoot root;
  // The quote and the SQL in the user name must come back as plain text: values are bound to the
  // statement and never pasted into it.
  ORVAAuditRecord change = Row("change", "x'); DROP TABLE audit; --", 2403);
  change.address = "::1";
  change.api = "ORVA.Core.Terminal";
  change.version = 2;
  change.method = "set";
  change.params = R"({"ssh_port":80})";
  change.before = R"({"ssh_port":22})";
  change.after = R"({"ssh_port":22})";
  change.detail = "ünïcode \"quoted\"";
  // The insert names no id column and binds its own clock reading as the time, so neither this
  // value nor the next reaches the table.
  change.id = 999;  // ignored
  change.time = 5;  // ignored
  // Taken before the first append, so that the stored time, in whole seconds, can be held between
  // this reading and a later one.
  const int64_t before = time(nullptr);
  ASSERT_EQ(ORVAAuditAppend(Row("login", "alice"), kRoomy), 0);
  ASSERT_EQ(ORVAAuditAppend(change, kRoomy), 0);

  int64_t total = -1;
  const std::vector<ORVAAuditRecord> rows = List(All(), &total);
  EXPECT_EQ(total, 2);
  ASSERT_EQ(rows.size(), 2u);
  const ORVAAuditRecord& r = rows[0];
  EXPECT_GT(r.id, rows[1].id);
  EXPECT_GE(r.time, before);
  EXPECT_LE(r.time, time(nullptr));
  EXPECT_EQ(r.kind, "change");
  EXPECT_EQ(r.user, change.user);
  EXPECT_EQ(r.address, "::1");
  EXPECT_EQ(r.api, "ORVA.Core.Terminal");
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.method, "set");
  EXPECT_EQ(r.params, change.params);
  EXPECT_EQ(r.code, 2403);
  EXPECT_EQ(r.before, change.before);
  EXPECT_EQ(r.after, change.after);
  EXPECT_EQ(r.detail, change.detail);
  EXPECT_EQ(rows[1].kind, "login");
  EXPECT_EQ(rows[1].user, "alice");
}

// Which rows a filter selects out of a fixed trail, oldest first:
//   login alice, login bob, change alice, logout alice, change bob, login alice
TEST(AuditLogTest, FiltersAndPagesTheTrail) {
  TestRoot root;
  // All six rows may carry the same second, so order is judged by id, which is also what the
  // listing sorts by.
  const std::pair<const char*, const char*> kTrail[] = {{"login", "alice"},  {"login", "bob"},
                                                        {"change", "alice"}, {"logout", "alice"},
                                                        {"change", "bob"},   {"login", "alice"}};
  for (const auto& [kind, user] : kTrail) ASSERT_EQ(ORVAAuditAppend(Row(kind, user), kRoomy), 0);

  const struct {
    const char* kind;
    const char* user;
    int64_t offset;
    int32_t limit;
    std::vector<int> positions;  // into kTrail, as answered
    // Counted by the filter alone: offset and limit do not change it, so a page past the end or a
    // limit of 0 still answers 6.
    int64_t total;
  } kCases[] = {
      {"", "", 0, 100, {5, 4, 3, 2, 1, 0}, 6},
      {"login", "", 0, 100, {5, 1, 0}, 3},
      {"", "alice", 0, 100, {5, 3, 2, 0}, 4},
      {"change", "bob", 0, 100, {4}, 1},
      {"", "", 0, 2, {5, 4}, 6},
      {"", "", 2, 2, {3, 2}, 6},
      {"", "", 4, 2, {1, 0}, 6},
      {"", "", 6, 2, {}, 6},
      {"", "alice", 1, 2, {3, 2}, 4},
      {"prune", "", 0, 100, {}, 0},
      {"", "carol", 0, 100, {}, 0},
      {"", "", 0, 0, {}, 6},
  };
  // The listing is newest first while kTrail is oldest first, so position p of kTrail is all[5 -
  // p]: "change bob" at position 4 is all[1].
  const std::vector<ORVAAuditRecord> all = List(All());
  ASSERT_EQ(all.size(), 6u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.user + " offset " + std::to_string(c.offset) +
                 " limit " + std::to_string(c.limit));
    ORVAAuditFilter f;
    f.kind = c.kind;
    f.user = c.user;
    f.offset = c.offset;
    f.limit = c.limit;
    int64_t total = -1;
    const std::vector<ORVAAuditRecord> rows = List(f, &total);
    EXPECT_EQ(total, c.total);
    ASSERT_EQ(rows.size(), c.positions.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, all[5 - c.positions[i]].id);
      EXPECT_EQ(rows[i].kind, kTrail[c.positions[i]].first);
      EXPECT_EQ(rows[i].user, kTrail[c.positions[i]].second);
    }
  }
}

// With a limit of 5 the batch is 5 / 20, raised to 1. The sixth append makes 6 rows, so min(6 - 5
// + 1, 6 - 1) = 2 go and the "prune" row brings the class back to 5. From then on each append does
// the same, and older "prune" rows are removed like logins, being of the same class.
TEST(AuditLogTest, OldestRowsArePrunedPastTheLimitAndThePruningIsRecorded) {
  TestRoot root;
  constexpr int64_t kMax = 5;
  for (int i = 0; i < 12; ++i) {
    // Pruning runs inside the append's own transaction, so the limit must already hold at the
    // listing after each call, not just at the end.
    ASSERT_EQ(ORVAAuditAppend(Row("login", "user" + std::to_string(i)), kMax), 0);
    int64_t total = -1;
    const std::vector<ORVAAuditRecord> rows = List(All(), &total);
    ASSERT_LE(total, kMax) << "after " << i + 1 << " appends";
    ASSERT_FALSE(rows.empty());
    // The row just added is never the one pruned.
    const ORVAAuditRecord& newest = rows[0].kind == "prune" ? rows.at(1) : rows[0];
    EXPECT_EQ(newest.user, "user" + std::to_string(i));
  }
  const std::vector<ORVAAuditRecord> rows = List(All());
  // Exactly the limit, not merely below it: each append past the fifth adds a login and a "prune"
  // row and removes two rows.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kMax));
  // The newest logins survive in order; every prune row says what went.
  int prunes = 0;
  // Counts down from the last user appended, so a gap or a swap among the surviving logins fails
  // the comparison below.
  int next_user = 11;
  for (const ORVAAuditRecord& r : rows) {
    if (r.kind == "prune") {
      ++prunes;
      EXPECT_NE(r.params.find("\"removed\":"), std::string::npos) << r.params;
      EXPECT_NE(r.detail.find("limit of 5"), std::string::npos) << r.detail;
    } else {
      EXPECT_EQ(r.user, "user" + std::to_string(next_user--));
    }
  }
  EXPECT_GE(prunes, 1);
  ORVAAuditFilter pruned;
  pruned.kind = "prune";
  EXPECT_FALSE(List(pruned).empty());
}

// Refused attempts, logins and logouts, and changes are three classes, each
// pruned under its own limit: a flood of one class leaves every row of the
// others, and a full class writes one "prune" row per batch.
// The size a full class keeps counting by itself follows rows another
// connection removed: no row goes that the limit does not demand.
TEST(AuditLogTest, PruningSeesWhatAnotherConnectionRemoved) {
  constexpr int64_t kLimit = 40;
  TestRoot root;
  // The 41st row removes 41 - 40 + 2 = 3 and adds a "prune" row, leaving 39; the class then swings
  // between 39 and 40, and the appending connection keeps that size instead of counting again.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(ORVAAuditAppend(Row("change", "flood"), kLimit), 0);
  const auto count = [] { return List(All()).size(); };
  ASSERT_LE(count(), static_cast<size_t>(kLimit));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(root.Path("var/log/events.db").c_str(), &other), SQLITE_OK);
  // About 10 rows stay. A kept size of 40 would now be wrong, and the next append would prune a
  // trail that is far from full.
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM audit WHERE id IN (SELECT id FROM audit ORDER BY id LIMIT 30)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  const size_t left = count();
  // 10 + 20 = 30 rows are still under the limit, so all 20 must be there in addition to what was
  // left.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ORVAAuditAppend(Row("change", "after"), kLimit), 0);
  EXPECT_EQ(count(), left + 20) << "nothing pruned below the limit";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(ORVAAuditAppend(Row("change", "more"), kLimit), 0);
  EXPECT_LE(count(), static_cast<size_t>(kLimit));
  // 40 * 95 / 100 = 38: a batch removes little more than the excess, so a refilled class never
  // falls below this.
  EXPECT_GE(count(), static_cast<size_t>(kLimit * 95 / 100));
}

TEST(AuditLogTest, EachClassIsPrunedApartAndInBatches) {
  constexpr int64_t kLimit = 40;
  // "intent" has no branch of its own in the classification and so shares a class, and a limit,
  // with "change".
  const struct {
    const char* name;
    std::vector<std::string> kinds;  // the flood's rows, in turn
    const char* prune_method;
    const char* prune_detail;
  } kCases[] = {
      {"refused logins and calls", {"refused"}, "refused",
       "refused attempts past the limit of 40"},
      {"logins and logouts", {"login", "logout"}, "login",
       "logins and logouts past the limit of 40"},
      {"changes", {"change", "intent"}, "", "oldest rows past the limit of 40"},
  };
  const std::vector<std::vector<std::string>> kClasses = {
      {"refused"}, {"login", "logout"}, {"change", "intent"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    // A few rows of every class first.
    for (const auto& kinds : kClasses) {
      for (const std::string& kind : kinds) {
        // The user "before" tells these rows from the flood's. The five of them also push the id
        // range past 40 while the flooded class is still below its limit, so the exact count has
        // to decide: for "refused", 41 ids hold only 37 rows of the class.
        ASSERT_EQ(ORVAAuditAppend(Row(kind, "before"), kLimit), 0);
      }
    }
    for (int i = 0; i < 300; ++i) {
      ORVAAuditRecord flood = Row(c.kinds[i % c.kinds.size()], "flood", 1004);
      flood.address = "10.0.0." + std::to_string(i % 250);
      ASSERT_EQ(ORVAAuditAppend(flood, kLimit), 0);
    }
    const auto rows_of = [](const std::string& kind, const std::string& user) {
      ORVAAuditFilter f = All();
      f.kind = kind;
      f.user = user;
      return List(f).size();
    };
    size_t flood_rows = 0;
    for (const auto& kinds : kClasses) {
      // Compares the lists by value, so the kinds of a case must be spelled and ordered as in
      // kClasses.
      const bool flooded = kinds == c.kinds;
      for (const std::string& kind : kinds) {
        // Every other class keeps its rows.
        if (flooded) {
          flood_rows += rows_of(kind, "before") + rows_of(kind, "flood");
        } else {
          EXPECT_EQ(rows_of(kind, "before"), 1u) << kind;
        }
      }
    }
    std::vector<ORVAAuditRecord> prunes;
    ORVAAuditFilter prune_filter = All();
    prune_filter.kind = "prune";
    for (const ORVAAuditRecord& r : List(prune_filter)) {
      // Only the flooded class ever passes its limit, so a "prune" row with another method means
      // that a class was pruned on behalf of the wrong one.
      EXPECT_EQ(r.method, c.prune_method);
      prunes.push_back(r);
    }
    ASSERT_FALSE(prunes.empty());
    EXPECT_NE(prunes[0].detail.find(c.prune_detail), std::string::npos) << prunes[0].detail;
    // 300 rows past a limit of 40 in batches of 2: a "prune" row per batch.
    EXPECT_LT(prunes.size(), 150u);
    // "prune" rows count toward the class they tell of; leaving them out would make the class look
    // smaller than its lower bound.
    const size_t in_class = flood_rows + prunes.size();
    EXPECT_LE(in_class, static_cast<size_t>(kLimit));
    EXPECT_GE(in_class, static_cast<size_t>(kLimit * 95 / 100));
  }
}

// Who logged in from where is for the administrator only: the database and
// its journals are 0600, or 0640 to the group the configuration names.
TEST(AuditLogTest, DatabaseAndJournalsArePrivate) {
  for (const char* group : {"", "root"}) {
    SCOPED_TRACE(group);
    TestRoot root;
    if (*group != '\0') {
      root.Write("etc/system.conf",
                 root.Read("etc/system.conf") + "events_db_group=\"" + group + "\"\n");
    }
    // A file left world-readable by an older start is made private again
    // when it is opened.
    struct stat st;
    // The database may not exist yet at this point; its mode is loosened only if it does.
    if (stat(root.Path("var/log/events.db").c_str(), &st) == 0) {
      ASSERT_EQ(chmod(root.Path("var/log/events.db").c_str(), 0644), 0);
    }
    ASSERT_EQ(ORVAAuditAppend(Row("login", "alice"), kRoomy), 0);
    for (const char* file :
         {"var/log/events.db", "var/log/events.db-wal", "var/log/events.db-shm"}) {
      // The journal files need not exist at this moment, so a missing one is skipped.
      if (stat(root.Path(file).c_str(), &st) != 0) continue;
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an
      // unexpected special bit fails too.
      EXPECT_EQ(st.st_mode & 07777, *group != '\0' ? 0640u : 0600u) << file;
    }
  }
}

// Each append takes the write lock with BEGIN IMMEDIATE before it counts, so no two threads prune
// from the same count. With a limit of 20 the batch is 1: the 21st row removes 2 and adds a
// "prune" row, which gives 20 again, so 100 appends in any order end at exactly 20.
TEST(AuditLogTest, ConcurrentWritersNeverExceedTheLimit) {
  TestRoot root;
  constexpr int64_t kMax = 20;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches only its own element, so no lock is
  // needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        if (ORVAAuditAppend(Row("change", "t" + std::to_string(t)), kMax) != 0) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  int64_t total = -1;
  List(All(), &total);
  EXPECT_EQ(total, kMax);
}

// An outcome row names the intent row it completes, and a reader can ask
// for the rows after an id; a trail of before the journal gains the columns.
TEST(AuditLogTest, OutcomeRowsNameTheirIntentRow) {
  TestRoot root;
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(root.Path("var/log/events.db").c_str(), &old), SQLITE_OK);
  // This table lacks the intent and outcome columns that the insert names, so the append below
  // succeeds only if they are added first. The old row must survive that.
  ASSERT_EQ(sqlite3_exec(old,
                         "DROP TABLE IF EXISTS audit; CREATE TABLE audit (id INTEGER PRIMARY KEY"
                         " AUTOINCREMENT, time INTEGER NOT NULL, kind TEXT NOT NULL, user TEXT NOT"
                         " NULL, address TEXT NOT NULL, api TEXT NOT NULL, version INTEGER NOT NULL,"
                         " method TEXT NOT NULL, params TEXT NOT NULL, code INTEGER NOT NULL,"
                         " before TEXT NOT NULL, after TEXT NOT NULL, detail TEXT NOT NULL);"
                         " INSERT INTO audit VALUES (NULL, 1, 'login', 'old', '', '', 0, '', '',"
                         " 0, '', '', '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);
  int64_t intent = 0, outcome = 0;
  // The id handed back is that of the record itself, read before pruning could insert a row of its
  // own.
  ASSERT_EQ(ORVAAuditAppend(Row("intent", "alice"), kRoomy, &intent), 0) << std::hex << OLIBCErrGet();
  ORVAAuditRecord done = Row("change", "alice");
  done.intent = intent;
  done.outcome = "applied";
  ASSERT_EQ(ORVAAuditAppend(done, kRoomy, &outcome), 0);
  EXPECT_EQ(outcome, intent + 1);
  ORVAAuditFilter after = All();
  // The bound is exclusive: the intent row itself is left out and only its outcome is listed.
  after.after_id = intent;
  const std::vector<ORVAAuditRecord> rows = List(after);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].intent, intent);
  EXPECT_EQ(rows[0].outcome, "applied");
  EXPECT_EQ(List(All()).size(), 3u);

  // A fault by kind fails only that kind; the file replaced is written anew.
  root.Write("etc/faults.conf", "ORVAAuditAppend:intent fail\n");
  EXPECT_LT(ORVAAuditAppend(Row("intent", "bob"), kRoomy), 0);
  EXPECT_EQ(ORVAAuditAppend(Row("login", "bob"), kRoomy), 0);
  root.Write("etc/faults.conf", "");
  // With the file gone, the next append must notice and start a new database instead of writing on
  // into the unlinked one; the single row found afterwards shows it.
  ASSERT_EQ(unlink(root.Path("var/log/events.db").c_str()), 0);
  unlink(root.Path("var/log/events.db-wal").c_str());
  unlink(root.Path("var/log/events.db-shm").c_str());
  ASSERT_EQ(ORVAAuditAppend(Row("login", "carol"), kRoomy), 0);
  const std::vector<ORVAAuditRecord> fresh = List(All());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].user, "carol");
}

// The UPDATE comes over a plain sqlite3 connection, so the refusal has to come from the database
// itself and not from the platform's code. Deleting rows must stay possible, because pruning
// depends on it.
TEST(AuditLogTest, TheDatabaseRefusesToChangeARow) {
  TestRoot root;
  ASSERT_EQ(ORVAAuditAppend(Row("login", "alice", 1004), kRoomy), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root.Path("var/log/events.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_NE(
      sqlite3_exec(db, "UPDATE audit SET code = 0, user = 'mallory'", nullptr, nullptr, &error),
      SQLITE_OK);
  sqlite3_free(error);
  sqlite3_close(db);
  const std::vector<ORVAAuditRecord> rows = List(All());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "alice");
  EXPECT_EQ(rows[0].code, 1004);
}

TEST(AuditLogTest, FailuresAppendNothingAndSetTheLastError) {
  TestRoot root;
  // Two rows is the least that can be kept, one for the record and one for the "prune" row: a
  // limit of 1 would end with 2 rows.
  EXPECT_LT(ORVAAuditAppend(Row("login", "alice"), 1), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  root.Write("etc/faults.conf", "ORVAAuditAppend fail\n");
  EXPECT_LT(ORVAAuditAppend(Row("login", "alice"), kRoomy), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INJECTED);
  root.Write("etc/faults.conf", "");
  EXPECT_TRUE(List(All()).empty());
  // Starts with one element to show that the result is cleared even when the filter is refused.
  std::vector<ORVAAuditRecord> rows(1);
  ORVAAuditFilter bad;
  bad.offset = -1;
  EXPECT_LT(ORVAAuditList(bad, &rows, nullptr), 0);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace orva
