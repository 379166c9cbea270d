// The platform's side of the audit trail, linked into the host program only
// (the host's unit tests use fakes instead of the platform library).
#include <syslog.h>

#include <vector>

#include "host/changes/audit_trail.h"
#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"

namespace orva_host {

void PlatformAuditTrail::Record(const ORVAAuditRecord& record) {
  const int64_t limit = record.kind == "refused" ? max_refused_rows_ : max_rows_;
  if (ORVAAuditAppend(record, limit) != 0) {
    syslog(LOG_ERR, "cannot write the audit trail (%s by %s): error 0x%x", record.kind.c_str(),
           record.user.c_str(), static_cast<unsigned>(OLIBCErrGet()));
  }
}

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
