// The module's table, the only names the shared library exports.
#include "eventlog/audit_list_handler.h"
#include "eventlog/event_log_handler.h"
#include "platform/orva_api.h"

#define ORVA_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

ORVA_MODULE_EXPORT extern const APITableEntry gTable[];
const APITableEntry gTable[] = {
    {"ORVA.Core.EventLog", 1, "get", EventLogGet},
    {"ORVA.Core.EventLog", 1, "list", AuditList},
    {nullptr, 0, nullptr, nullptr},
};

ORVA_MODULE_EXPORT const APITableEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
