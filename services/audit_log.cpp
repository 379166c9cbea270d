// The audit trail: table "audit" of the event database.
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/event_db.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/last_error.h"
#include "services/platform.h"

namespace orva {
namespace {

constexpr char kInsert[] =
    "INSERT INTO audit (time, kind, user, address, api, version, method, params, code,"
    " before, after, detail, intent, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

bool BindText(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

Status Insert(EventDatabase& edb, const ORVAAuditRecord& r, int64_t now) {
  sqlite3* db = edb.get();
  CachedStatement insert(edb, kInsert);
  sqlite3_stmt* s = insert.get();
  if (s == nullptr) return ORVA_DB_ERROR(db, "cannot prepare an audit row");
  const bool bound = sqlite3_bind_int64(s, 1, now) == SQLITE_OK && BindText(s, 2, r.kind) &&
                     BindText(s, 3, r.user) && BindText(s, 4, r.address) && BindText(s, 5, r.api) &&
                     sqlite3_bind_int(s, 6, r.version) == SQLITE_OK && BindText(s, 7, r.method) &&
                     BindText(s, 8, r.params) && sqlite3_bind_int(s, 9, r.code) == SQLITE_OK &&
                     BindText(s, 10, r.before) && BindText(s, 11, r.after) &&
                     BindText(s, 12, r.detail) && sqlite3_bind_int64(s, 13, r.intent) == SQLITE_OK &&
                     BindText(s, 14, r.outcome);
  if (!bound || sqlite3_step(s) != SQLITE_DONE)
    return ORVA_DB_ERROR(db, "cannot write an audit row");
  return Status();
}

// The first column of the one row statement `s` (of `sql`) answers.
Status StepInt64(sqlite3* db, sqlite3_stmt* s, const char* sql, int64_t* out) {
  if (s == nullptr || sqlite3_step(s) != SQLITE_ROW) return ORVA_DB_ERROR(db, sql);
  *out = sqlite3_column_int64(s, 0);
  return Status();
}

// Each bound on its own: MIN and MAX in one select scan the table.
constexpr char kIdSpan[] =
    "SELECT COALESCE((SELECT MAX(id) FROM audit) - (SELECT MIN(id) FROM audit) + 1, 0)";

// The trail's three classes, each pruned apart from the others (with the
// "prune" rows telling of it): refused attempts (logins, and calls refused
// for the caller's role), logins and logouts, and everything else (changes,
// confirmations, undos). A flood of refusals or of one account's logins so
// never pushes out a change.
struct RowClass {
  const char* kind_sql;     // the class's rows, as an SQL condition
  const char* prune_method;  // the method of its "prune" rows
  const char* what;          // its rows, in a "prune" row's detail
};
constexpr RowClass kRefusedRows = {"kind = 'refused'", "refused", "rows of refused attempts"};
constexpr RowClass kLoginRows = {"kind IN ('login', 'logout')", "login",
                                 "rows of logins and logouts"};
constexpr RowClass kChangeRows = {nullptr, "", "rows"};

const RowClass& ClassOf(const ORVAAuditRecord& r) {
  if (r.kind == "refused") return kRefusedRows;
  if (r.kind == "login" || r.kind == "logout") return kLoginRows;
  return kChangeRows;
}

std::string InClassOfSql(const RowClass& c) {
  if (&c == &kChangeRows) {
    return "(NOT (" + InClassOfSql(kRefusedRows) + " OR " + InClassOfSql(kLoginRows) + "))";
  }
  return std::string("(") + c.kind_sql + " OR (kind = 'prune' AND method = '" + c.prune_method +
         "'))";
}

// Past `max_rows` rows of the record's class, the oldest of that class go
// in one batch (a twentieth of the limit, at least one, with room for the
// "prune" row telling how many went), so that a full trail writes one
// "prune" row per batch, not one per append, and keeps at least 95% of its
// limit.
//
// The class's size is counted once per connection and then kept up to date
// by this connection's own appends (*rows, the size once this one commits),
// so that a full trail does not scan its class on every append; -1 when
// the id range alone showed the trail small enough.
Status Prune(EventDatabase& edb, const ORVAAuditRecord& cause, int64_t max_rows, int64_t now,
             int64_t* rows) {
  sqlite3* db = edb.get();
  const RowClass& row_class = ClassOf(cause);
  *rows = -1;
  int64_t count = 0;
  if (edb.KeptCount(&row_class, &count)) {
    ++count;  // this append's row
  } else {
    // Ids only grow and only the oldest rows go, so the id range is cheap
    // to ask for and the exact count is needed only when it says too many.
    int64_t span = 0;
    {
      CachedStatement query(edb, kIdSpan);
      ORVA_RETURN_IF_ERROR(StepInt64(db, query.get(), kIdSpan, &span));
    }
    if (span <= max_rows) return Status();
    const std::string count_sql = "SELECT COUNT(*) FROM audit WHERE " + InClassOfSql(row_class);
    Statement counter(db, count_sql.c_str());
    ORVA_RETURN_IF_ERROR(StepInt64(db, counter.get(), count_sql.c_str(), &count));
  }
  *rows = count;
  if (count <= max_rows) return Status();
  const std::string in_class = InClassOfSql(row_class);
  const int64_t batch = std::max<int64_t>(1, max_rows / 20);
  const int64_t remove = std::min(count - max_rows + batch, count - 1);
  const std::string sql = "DELETE FROM audit WHERE id IN (SELECT id FROM audit WHERE " + in_class +
                          " ORDER BY id ASC LIMIT ?)";
  Statement del(db, sql.c_str());
  sqlite3_stmt* s = del.get();
  if (s == nullptr || sqlite3_bind_int64(s, 1, remove) != SQLITE_OK ||
      sqlite3_step(s) != SQLITE_DONE) {
    return ORVA_DB_ERROR(db, "cannot prune the audit trail");
  }
  ORVAAuditRecord prune;
  prune.kind = "prune";
  prune.user = cause.user;
  prune.address = cause.address;
  prune.method = row_class.prune_method;
  prune.params = "{\"removed\":" + std::to_string(remove) + "}";
  prune.detail = "removed the " + std::to_string(remove) + " oldest " + row_class.what +
                 " past the limit of " + std::to_string(max_rows);
  *rows = count - remove + 1;  // the "prune" row is of the class
  return Insert(edb, prune, now);
}

Status Append(EventDatabase& db, const ORVAAuditRecord& record, int64_t max_rows, int64_t* id) {
  ORVA_RETURN_IF_ERROR(db.Exec("BEGIN IMMEDIATE"));
  const int64_t now = static_cast<int64_t>(time(nullptr));
  Status written = db.ForgetCountsIfOthersWrote();
  if (written.ok()) written = Insert(db, record, now);
  const int64_t row = sqlite3_last_insert_rowid(db.get());
  int64_t class_rows = -1;
  if (written.ok()) written = Prune(db, record, max_rows, now, &class_rows);
  if (written.ok()) written = db.Exec("COMMIT");
  if (!written.ok()) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    db.ForgetCounts();
    return written;
  }
  if (class_rows >= 0) db.KeepCount(&ClassOf(record), class_rows);
  if (id != nullptr) *id = row;
  return Status();
}

// The FROM and WHERE of a filter: fixed SQL, one condition per field given,
// so that SQLite can use the index by user; the values are bound.
std::string FromWhere(const ORVAAuditFilter& filter) {
  std::string sql = " FROM audit WHERE 1";
  if (!filter.kind.empty()) sql += " AND kind = ?1";
  if (!filter.user.empty()) sql += " AND user = ?2";
  if (filter.after_id > 0) sql += " AND id > ?5";
  return sql;
}

bool BindFilter(sqlite3_stmt* s, const ORVAAuditFilter& filter) {
  return (filter.kind.empty() || BindText(s, 1, filter.kind)) &&
         (filter.user.empty() || BindText(s, 2, filter.user)) &&
         (filter.after_id <= 0 || sqlite3_bind_int64(s, 5, filter.after_id) == SQLITE_OK);
}

Status List(EventDatabase& db, const ORVAAuditFilter& filter, std::vector<ORVAAuditRecord>* out,
            int64_t* total) {
  // One read transaction, so that the count and the rows agree.
  ORVA_RETURN_IF_ERROR(db.Exec("BEGIN"));
  const std::string select = std::string(
                                 "SELECT id, time, kind, user, address, api, version, method,"
                                 " params, code, before, after, detail, intent, outcome") +
                             FromWhere(filter) + " ORDER BY id DESC LIMIT ?3 OFFSET ?4";
  Statement rows(db.get(), select.c_str());
  sqlite3_stmt* s = rows.get();
  if (s == nullptr || !BindFilter(s, filter) || sqlite3_bind_int(s, 3, filter.limit) != SQLITE_OK ||
      sqlite3_bind_int64(s, 4, filter.offset) != SQLITE_OK) {
    return ORVA_DB_ERROR(db.get(), "cannot prepare the read of the audit trail");
  }
  std::vector<ORVAAuditRecord> records;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ORVAAuditRecord r;
    r.id = sqlite3_column_int64(s, 0);
    r.time = sqlite3_column_int64(s, 1);
    r.kind = ColumnText(s, 2);
    r.user = ColumnText(s, 3);
    r.address = ColumnText(s, 4);
    r.api = ColumnText(s, 5);
    r.version = sqlite3_column_int(s, 6);
    r.method = ColumnText(s, 7);
    r.params = ColumnText(s, 8);
    r.code = sqlite3_column_int(s, 9);
    r.before = ColumnText(s, 10);
    r.after = ColumnText(s, 11);
    r.detail = ColumnText(s, 12);
    r.intent = sqlite3_column_int64(s, 13);
    r.outcome = ColumnText(s, 14);
    records.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return ORVA_DB_ERROR(db.get(), "cannot read the audit trail");
  if (total != nullptr) {
    const std::string count = "SELECT COUNT(*)" + FromWhere(filter);
    Statement counter(db.get(), count.c_str());
    sqlite3_stmt* c = counter.get();
    if (c == nullptr || !BindFilter(c, filter) || sqlite3_step(c) != SQLITE_ROW) {
      return ORVA_DB_ERROR(db.get(), "cannot count the audit rows");
    }
    *total = sqlite3_column_int64(c, 0);
  }
  // A read transaction's end: the rows are read whatever it says.
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  out->swap(records);
  return Status();
}

}  // namespace
}  // namespace orva

ORVA_EXPORT int32_t ORVAAuditAppend(const ORVAAuditRecord& record, int64_t max_rows, int64_t* id) {
  if (max_rows < 2) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAAuditAppend: keeping fewer than 2 rows"));
    return -1;
  }
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  // By kind: "ORVAAuditAppend:intent fail" fails only the rows written before a change.
  if (platform->FaultFor("ORVAAuditAppend", record.kind) == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAAuditAppend: injected failure"));
    return -1;
  }
  const orva::Status appended = platform->WithDatabase(
      orva::Platform::DbUser::kAudit,
      [&](orva::EventDatabase& db) { return orva::Append(db, record, max_rows, id); });
  return appended.ok() ? 0 : (orva::RaiseError(appended), -1);
}

ORVA_EXPORT int32_t ORVAAuditList(const ORVAAuditFilter& filter, std::vector<ORVAAuditRecord>* out,
                                  int64_t* total) {
  if (out == nullptr) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAAuditList without a result"));
    return -1;
  }
  out->clear();
  if (filter.offset < 0 || filter.limit < 0) {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAAuditList: a negative offset or limit"));
    return -1;
  }
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  const orva::Status listed =
      platform->WithDatabase(orva::Platform::DbUser::kReader, [&](orva::EventDatabase& db) {
        const orva::Status read = orva::List(db, filter, out, total);
        // A kept connection must not stay inside the read transaction.
        if (!read.ok()) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return read;
      });
  return listed.ok() ? 0 : (orva::RaiseError(listed), -1);
}
