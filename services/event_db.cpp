#include "services/event_db.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/orva_services.h"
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
    // Each kind of row is pruned under a limit of its own.
    "CREATE INDEX IF NOT EXISTS audit_by_kind ON audit (kind, id)",
    // A recorded action stays as it was recorded; only pruning removes rows.
    "CREATE TRIGGER IF NOT EXISTS audit_rows_unchanged BEFORE UPDATE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'audit rows are never changed'); END",
};

// The id of group `name`; false (and 0600) when none is named or it does
// not exist.
bool ReaderGroup(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

// The database and its journals hold who logged in from where: 0600, or
// 0640 to the configured group. SQLite gives the journals it creates the
// database file's mode and owner. By path, never by opening the files: a
// close() would drop the locks SQLite holds on them for this process.
Status RestrictModes(const std::string& reader_group, const std::string& path) {
  gid_t gid = 0;
  const bool grouped = ReaderGroup(reader_group, &gid);
  const mode_t mode = grouped ? 0640 : 0600;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return ORVA_ERRNO(OLIBC_ERR_DATABASE, errno, "cannot stat %s", file.c_str());
    }
    if (!S_ISREG(st.st_mode)) {
      return ORVA_ERROR(OLIBC_ERR_DATABASE, "%s is no regular file", file.c_str());
    }
    if (grouped && st.st_gid != gid && chown(file.c_str(), static_cast<uid_t>(-1), gid) != 0) {
      return ORVA_ERRNO(OLIBC_ERR_DATABASE, errno, "cannot give %s to its readers' group",
                        file.c_str());
    }
    if ((st.st_mode & 07777) != mode && chmod(file.c_str(), mode) != 0) {
      return ORVA_ERRNO(OLIBC_ERR_DATABASE, errno, "cannot make %s private", file.c_str());
    }
  }
  return Status();
}

}  // namespace

EventDatabase::~EventDatabase() {
  for (auto& entry : prepared_) sqlite3_finalize(entry.second);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status EventDatabase::Open(const std::string& root, const std::string& reader_group) {
  const std::string path = RootPath(root, kEventsDbPath);
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // Without memory SQLite gives no handle, and then no message either.
    const int error = db_ != nullptr ? sqlite3_system_errno(db_) : ENOMEM;
    return ORVA_ERRNO(OLIBC_ERR_DATABASE, error, "cannot open %s (%s)", path.c_str(),
                      db_ != nullptr ? sqlite3_errmsg(db_) : "no memory");
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  ORVA_RETURN_IF_ERROR(Exec("PRAGMA journal_mode=WAL"));
  for (const char* sql : kSchema) ORVA_RETURN_IF_ERROR(Exec(sql));
  ORVA_RETURN_IF_ERROR(AddMissingAuditColumns());
  // Before this connection writes a row.
  return RestrictModes(reader_group, path);
}

// A trail written before changes were journaled lacks the columns that tie
// an outcome row to its intent row.
Status EventDatabase::AddMissingAuditColumns() {
  bool has_intent = false;
  {
    Statement columns(db_, "PRAGMA table_info(audit)");
    if (columns.get() == nullptr) return ORVA_DB_ERROR(db_, "cannot read the audit columns");
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      has_intent |= ColumnText(columns.get(), 1) == "intent";
    }
  }
  if (has_intent) return Status();
  ORVA_RETURN_IF_ERROR(Exec("ALTER TABLE audit ADD COLUMN intent INTEGER NOT NULL DEFAULT 0"));
  return Exec("ALTER TABLE audit ADD COLUMN outcome TEXT NOT NULL DEFAULT ''");
}

Status EventDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return ORVA_DB_ERROR(db_, sql);
  }
  return Status();
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status EventDatabase::ForgetCountsIfOthersWrote() {
  static const char kVersion[] = "PRAGMA data_version";
  int64_t version = -1;
  {
    CachedStatement query(*this, kVersion);
    if (query.get() == nullptr || sqlite3_step(query.get()) != SQLITE_ROW) {
      return ORVA_DB_ERROR(db_, kVersion);
    }
    version = sqlite3_column_int64(query.get(), 0);
  }
  if (version != data_version_) counts_.clear();
  data_version_ = version;
  return Status();
}

bool EventDatabase::KeptCount(const void* key, int64_t* rows) const {
  auto it = counts_.find(key);
  if (it == counts_.end()) return false;
  *rows = it->second;
  return true;
}

CachedStatement::CachedStatement(EventDatabase& db, const char* sql) {
  auto it = db.prepared_.find(sql);
  if (it != db.prepared_.end()) {
    stmt_ = it->second;
    return;
  }
  if (sqlite3_prepare_v3(db.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
    stmt_ = nullptr;
    return;
  }
  db.prepared_.emplace(sql, stmt_);
}

CachedStatement::~CachedStatement() {
  if (stmt_ == nullptr) return;
  // Also ends the read a statement left on a row keeps open.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace orva
