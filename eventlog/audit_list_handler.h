// The audit trail's read method of the "ORVA.Core.EventLog" web API: who
// logged in or out, and who changed what, for the administration page.
// There is no method that changes or removes a row.
//
// Method "list", version 1. Parameters, all optional: "kind" ("login",
// "logout", "change" or "prune"), "user" (a user name, or "admin token"),
// "page" (a JSON integer from 1, default 1) and "limit" (rows per page, a
// JSON integer from 1 to 100, default 20). Answer:
//   {"rows":[{"id","time","kind","user","address","api","version","method",
//             "params","code","before","after","detail","intent","outcome"},...],
//    "total":rows matching, "page":..., "limit":...}
// newest first; "params", "before" and "after" are the JSON values recorded
// (null when none); "intent" the id of the change's intent row (0 for none)
// and "outcome" what became of the change ("applied", "undo failed", ...;
// "" for other rows). Errors as for "get": EVENTLOG_ERR_BAD_PARAM for a
// parameter out of these rules, EVENTLOG_ERR_GENERIC when the trail cannot
// be read; one LOG_ERR line each.
//
// Stateless; may run on any number of host threads at once.
#ifndef ORVA_EVENTLOG_AUDIT_LIST_HANDLER_H_
#define ORVA_EVENTLOG_AUDIT_LIST_HANDLER_H_

#include "platform/orva_api.h"

constexpr int32_t kAuditDefaultLimit = 20;
constexpr int32_t kAuditMaxLimit = 100;

// Entry function of ("ORVA.Core.EventLog", 1, "list"); answers exactly once.
void AuditList(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_EVENTLOG_AUDIT_LIST_HANDLER_H_
