#include "services/event_db.h"

#include "platform/orva_services.h"
#include "services/last_error.h"
#include "services/root.h"

namespace orva {
namespace {

// Well under a request's deadline (10 s by default): a change writes two
// audit rows, and a database locked from outside must not hold its answer
// past the deadline.
constexpr int kBusyTimeoutMs = 2000;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " level INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " arg1 TEXT NOT NULL, arg2 TEXT NOT NULL, arg3 TEXT NOT NULL, arg4 TEXT NOT NULL,"
    " message TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS audit ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " user TEXT NOT NULL,"
    " address TEXT NOT NULL,"
    " api TEXT NOT NULL,"
    " version INTEGER NOT NULL,"
    " method TEXT NOT NULL,"
    " params TEXT NOT NULL,"
    " code INTEGER NOT NULL,"
    " before TEXT NOT NULL,"
    " after TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " intent INTEGER NOT NULL DEFAULT 0,"
    " outcome TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS audit_by_user ON audit (user, id)",
    // A recorded action stays as it was recorded; only pruning removes rows.
    "CREATE TRIGGER IF NOT EXISTS audit_rows_unchanged BEFORE UPDATE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'audit rows are never changed'); END",
};

}  // namespace

EventDatabase::~EventDatabase() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool EventDatabase::Open(const std::string& root) {
  const std::string path = RootPath(root, kEventsDbPath);
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return ORVA_FAIL(OLIBC_ERR_DATABASE);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!Exec("PRAGMA journal_mode=WAL")) return false;
  for (const char* sql : kSchema) {
    if (!Exec(sql)) return false;
  }
  return AddMissingAuditColumns();
}

// A trail written before changes were journaled lacks the columns that tie
// an outcome row to its intent row.
bool EventDatabase::AddMissingAuditColumns() {
  bool has_intent = false;
  {
    Statement columns(db_, "PRAGMA table_info(audit)");
    if (columns.get() == nullptr) return ORVA_FAIL(OLIBC_ERR_DATABASE);
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      has_intent |= ColumnText(columns.get(), 1) == "intent";
    }
  }
  if (has_intent) return true;
  return Exec("ALTER TABLE audit ADD COLUMN intent INTEGER NOT NULL DEFAULT 0") &&
         Exec("ALTER TABLE audit ADD COLUMN outcome TEXT NOT NULL DEFAULT ''");
}

bool EventDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return ORVA_FAIL(OLIBC_ERR_DATABASE);
  }
  return true;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace orva
