// A connection to the root's event database (var/log/events.db, SQLite in
// WAL mode), holding the system events and the audit trail, each in a table
// of its own. Opening creates the file and any missing table.
//
// A connection is used by one thread at a time, and other processes may
// write at the same time (busy timeout of 2 s).
#ifndef ORVA_SERVICES_EVENT_DB_H_
#define ORVA_SERVICES_EVENT_DB_H_

#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include "services/status.h"

namespace orva {

class EventDatabase {
 public:
  EventDatabase() = default;
  ~EventDatabase();
  EventDatabase(const EventDatabase&) = delete;
  EventDatabase& operator=(const EventDatabase&) = delete;

  // Opens (creating when missing) the database of `root` and its tables;
  // OLIBC_ERR_DATABASE on failure, logged with SQLite's or the system's
  // reason. The database and its journals are made 0600, or 0640 to group
  // `reader_group` when that names a group.
  Status Open(const std::string& root, const std::string& reader_group = std::string());
  // Runs SQL without parameters; OLIBC_ERR_DATABASE (logged) on failure.
  Status Exec(const char* sql);

  sqlite3* get() const { return db_; }

  // Row counts a user of the connection keeps for itself (by a key of its
  // own), exact while no other connection has committed since: inside a
  // write transaction, ForgetCountsIfOthersWrote first drops them all when
  // the database's version moved (PRAGMA data_version), and a count is
  // stored only once the transaction that made it committed.
  Status ForgetCountsIfOthersWrote();
  bool KeptCount(const void* key, int64_t* rows) const;
  void KeepCount(const void* key, int64_t rows) { counts_[key] = rows; }
  void ForgetCounts() { counts_.clear(); }

 private:
  friend class CachedStatement;
  Status AddMissingAuditColumns();

  sqlite3* db_ = nullptr;
  // Prepared once per connection, by the address of their SQL text.
  std::unordered_map<const char*, sqlite3_stmt*> prepared_;
  std::unordered_map<const void*, int64_t> counts_;
  int64_t data_version_ = -1;
};

// The statement of `sql` kept prepared by `db` until it closes, for SQL
// with static storage (its address names it): the statements of every
// append and read, compiled once instead of on each. Reset, with its
// bindings cleared, when this goes out of scope. get() is null when the SQL
// did not compile.
class CachedStatement {
 public:
  CachedStatement(EventDatabase& db, const char* sql);
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement prepared for one use (SQL made at run time), finalized on
// destruction; get() is null when the SQL did not compile.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Column `column` of the current row as text ("" for NULL).
std::string ColumnText(sqlite3_stmt* s, int column);

}  // namespace orva

// A failure of `what` (a string) on connection `db`, logged with SQLite's
// message for it.
#define ORVA_DB_ERROR(db, what) ORVA_ERROR(OLIBC_ERR_DATABASE, "%s: %s", (what), sqlite3_errmsg(db))

namespace orva {}  // namespace orva

#endif  // ORVA_SERVICES_EVENT_DB_H_
