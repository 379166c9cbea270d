// The platform's side of the audit trail, linked into the host program only
// (the host's unit tests use fakes instead of the platform library).
#include <syslog.h>

#include <algorithm>
#include <vector>

#include "host/changes/audit_trail.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"

namespace orva_host {

// The returned id is dropped, so a row that could not be written shows only in the syslog line
// from Append().
void PlatformAuditTrail::Record(const ORVAAuditRecord& record) { Append(record); }

int64_t PlatformAuditTrail::Append(const ORVAAuditRecord& row) {
  int64_t id = 0;
  // The limit follows the kind: refusals have one, logins and logouts share another, and all other
  // rows use the general one.
  const int64_t limit = row.kind == "refused"                         ? max_refused_rows_
                        : row.kind == "login" || row.kind == "logout" ? max_login_rows_
                                                                      : max_rows_;
  if (ORVAAuditAppend(row, limit, &id) != 0) {
    syslog(LOG_ERR, "cannot write the audit trail (%s by %s): error 0x%x", row.kind.c_str(),
           row.user.c_str(), static_cast<unsigned>(OLIBCErrGet()));
    // 0 tells the caller that the row was not written.
    return 0;
  }
  return id;
}

namespace {

// The rows `filter` lists, oldest first.
bool ListOldestFirst(const ORVAAuditFilter& filter, std::vector<ORVAAuditRecord>* rows) {
  if (ORVAAuditList(filter, rows, nullptr) != 0) {
    syslog(LOG_ERR, "cannot read the audit trail: error 0x%x", static_cast<unsigned>(OLIBCErrGet()));
    return false;
  }
  std::reverse(rows->begin(), rows->end());  // listed newest first
  return true;
}

}  // namespace

bool PlatformAuditTrail::RowsAfter(int64_t after, std::vector<ORVAAuditRecord>* rows) {
  ORVAAuditFilter filter;
  filter.after_id = after;
  // In effect no limit: 1 << 30 is 1073741824, which still fits a signed 32-bit integer.
  filter.limit = 1 << 30;
  return ListOldestFirst(filter, rows);
}

// The limit applies while the list is still newest first, so of rows 1 to 9 a count of 3 picks 9,
// 8 and 7 and returns them as 7, 8, 9.
bool PlatformAuditTrail::NewestRows(int32_t count, std::vector<ORVAAuditRecord>* rows) {
  ORVAAuditFilter filter;
  filter.limit = count;
  return ListOldestFirst(filter, rows);
}

// Looks at the newest `rows` changes only and leaves them newest first, so the first one with code
// 0 is the latest success. 0 means that none of them succeeded or that the trail could not be
// read; an older success is not found.
int64_t PlatformAuditTrail::LastSuccessfulChange(int32_t rows) const {
  ORVAAuditFilter filter;
  filter.kind = "change";
  filter.limit = rows;
  std::vector<ORVAAuditRecord> found;
  if (ORVAAuditList(filter, &found, nullptr) != 0) return 0;
  for (const ORVAAuditRecord& row : found) {
    if (row.code == 0) return row.time;
  }
  return 0;
}

}  // namespace orva_host
