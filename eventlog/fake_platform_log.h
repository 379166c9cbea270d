// A recording fake of the platform's event log and audit trail read-back,
// and of the system log, for the event-log module's handler tests.
#ifndef ORVA_EVENTLOG_FAKE_PLATFORM_LOG_H_
#define ORVA_EVENTLOG_FAKE_PLATFORM_LOG_H_

#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"

// What the handler asked of the platform and wrote to the system log.
struct Recording {
  std::vector<std::string> calls;
  std::vector<std::string> log;             // "ERR <line>" or "OTHER <line>"
  int32_t result = 0;                       // negative: every read-back fails with it
  std::vector<ORVALogEvent> rows;           // newest first
  std::vector<ORVAAuditRecord> audit_rows;  // newest first
};

// The recording in use; set by each test for its lifetime.
extern Recording* recording;

#endif  // ORVA_EVENTLOG_FAKE_PLATFORM_LOG_H_
