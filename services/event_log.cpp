/*
 * Appends system events to the events table and reads the newest ones back. Both exported log
 * calls take the current platform and run a helper through WithDatabase, the writer as kEvents and
 * the reader as kReader. The helpers report through a Status, which the exported calls turn into
 * the last error, and the read also into 0 or -1.
 */
#include "services/event_log.h"

#include <time.h>

#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/event_catalogue.h"
#include "services/event_db.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/last_error.h"
#include "services/platform.h"

namespace orva {
namespace {

// The message is looked up at write time and stored in the row, so a later change of the catalogue
// does not alter events already logged.
Status AppendEvent(EventDatabase& db, int32_t category, int32_t level, int32_t event_id,
                   const char* const args[4]) {
  CachedStatement insert(db,
                         "INSERT INTO events (time, category, level, event_id,"
                         " arg1, arg2, arg3, arg4, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* s = insert.get();
  if (s == nullptr) return ORVA_DB_ERROR(db.get(), "cannot prepare an event's row");
  std::string message = EventMessage(event_id);
  // Parameters count from 1 in the order of the column list: arg1 to arg4 take 5 to 8, so the
  // message is 9. The chain stops at the first failed bind, so SQLite's message still describes
  // that one.
  bool bound = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(time(nullptr))) == SQLITE_OK &&
               sqlite3_bind_int(s, 2, category) == SQLITE_OK &&
               sqlite3_bind_int(s, 3, level) == SQLITE_OK &&
               sqlite3_bind_int(s, 4, event_id) == SQLITE_OK &&
               sqlite3_bind_text(s, 9, message.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  for (int i = 0; i < 4 && bound; ++i) {
    // A null argument is stored as "", not as NULL.
    bound = sqlite3_bind_text(s, 5 + i, args[i] != nullptr ? args[i] : "", -1, SQLITE_TRANSIENT) ==
            SQLITE_OK;
  }
  if (!bound || sqlite3_step(s) != SQLITE_DONE) {
    return ORVA_DB_ERROR(db.get(), "cannot write an event");
  }
  return Status();
}

// Newest first goes by id, not by time, so setting the clock back does not reorder events. A limit
// of 0 gives no rows. SQLite takes a negative LIMIT as no limit at all, which is why ORVALogRecent
// refuses one first.
Status RecentEvents(EventDatabase& db, int32_t limit, std::vector<ORVALogEvent>* out) {
  Statement select(db.get(),
                   "SELECT id, time, category, level, event_id, arg1, arg2, arg3, arg4, message"
                   " FROM events ORDER BY id DESC LIMIT ?");
  sqlite3_stmt* s = select.get();
  if (s == nullptr || sqlite3_bind_int(s, 1, limit) != SQLITE_OK) {
    return ORVA_DB_ERROR(db.get(), "cannot prepare the read of events");
  }
  // Rows gather here and reach *out only after SQLITE_DONE, so a read that fails midway hands over
  // no partial list.
  std::vector<ORVALogEvent> events;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ORVALogEvent e;
    e.id = sqlite3_column_int64(s, 0);
    e.time = sqlite3_column_int64(s, 1);
    e.category = sqlite3_column_int(s, 2);
    e.level = sqlite3_column_int(s, 3);
    e.event_id = sqlite3_column_int(s, 4);
    // Result columns count from 0, unlike bound parameters: the arguments are 5 to 8 and the
    // message 9.
    for (int i = 0; i < 4; ++i) e.args[i] = ColumnText(s, 5 + i);
    e.message = ColumnText(s, 9);
    events.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return ORVA_DB_ERROR(db.get(), "cannot read the events");
  out->swap(events);
  return Status();
}

}  // namespace

Status CreateEventLog(const std::string& root) {
  EventDatabase db;
  return db.Open(root);
}

}  // namespace orva

extern "C" ORVA_EXPORT void ORVALogSet1(int32_t category, int32_t level, int32_t event_id,
                                        const char* arg1, const char* arg2, const char* arg3,
                                        const char* arg4) {
  // Nothing is returned, so the last error is the only sign of a failure:
  // it tells of this call, success included.
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return;
  orva::Fault fault = platform->FaultFor("ORVALogSet1", "");
  if (fault == orva::Fault::kFail) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVALogSet1: injected failure"));
    return;
  }
  const char* const args[4] = {arg1, arg2, arg3, arg4};
  // With kNoEffect the database is not touched: a default Status is recorded, so the caller sees
  // success though no row was added.
  orva::RecordOutcome(
      fault == orva::Fault::kNoEffect
          ? orva::Status()
          : platform->WithDatabase(orva::Platform::DbUser::kEvents, [&](orva::EventDatabase& db) {
              return orva::AppendEvent(db, category, level, event_id, args);
            }));
}

ORVA_EXPORT int32_t ORVALogRecent(int32_t limit, std::vector<ORVALogEvent>* out) {
  if (out == nullptr) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVALogRecent without a result"));
    return -1;
  }
  // Cleared before the other checks, so each failure after this point leaves the caller an empty
  // vector and not old events.
  out->clear();
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  if (limit < 0) {
    ::orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVALogRecent: a negative limit"));
    return -1;
  }
  const orva::Status read = platform->WithDatabase(
      orva::Platform::DbUser::kReader,
      [&](orva::EventDatabase& db) { return orva::RecentEvents(db, limit, out); });
  return read.ok() ? 0 : (orva::RaiseError(read), -1);
}
