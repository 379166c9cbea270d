// The system event log, var/log/events.db under the root: an SQLite
// database in WAL mode (event_db.h) with the table
//   events(id INTEGER PRIMARY KEY, time INTEGER, category INTEGER,
//          level INTEGER, event_id INTEGER, arg1..arg4 TEXT, message TEXT),
// beside the audit trail's table (audit_log.cpp).
// Each writer has a connection of its own, kept by the Platform
// (Platform::WithDatabase); other processes may write at the same time
// (busy timeout).
#ifndef ORVA_SERVICES_EVENT_LOG_H_
#define ORVA_SERVICES_EVENT_LOG_H_

#include <string>

#include "services/status.h"

namespace orva {

// Creates the database of `root` with its table when missing
// (OLIBC_ERR_DATABASE on failure).
Status CreateEventLog(const std::string& root);

}  // namespace orva

#endif  // ORVA_SERVICES_EVENT_LOG_H_
