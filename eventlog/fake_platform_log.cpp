#include "eventlog/fake_platform_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

Recording* recording = nullptr;

namespace {

void RecordLog(int priority, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  recording->log.push_back((priority == LOG_ERR ? "ERR " : "OTHER ") + std::string(line));
}

}  // namespace

// Answers the rows it was given, cut to the limit, or `result` when that is
// negative.
int32_t ORVALogRecent(int32_t limit, std::vector<ORVALogEvent>* out) {
  recording->calls.push_back("ORVALogRecent(" + std::to_string(limit) + ")");
  out->clear();
  if (recording->result < 0) return recording->result;
  for (const ORVALogEvent& row : recording->rows) {
    if (static_cast<int32_t>(out->size()) == limit) break;
    out->push_back(row);
  }
  return 0;
}

// Filters and pages the rows it was given as the platform does.
int32_t ORVAAuditList(const ORVAAuditFilter& filter, std::vector<ORVAAuditRecord>* out,
                      int64_t* total) {
  recording->calls.push_back("ORVAAuditList(kind=" + filter.kind + " user=" + filter.user +
                             " offset=" + std::to_string(filter.offset) +
                             " limit=" + std::to_string(filter.limit) + ")");
  out->clear();
  if (recording->result < 0) return recording->result;
  int64_t matched = 0;
  for (const ORVAAuditRecord& row : recording->audit_rows) {
    if (!filter.kind.empty() && row.kind != filter.kind) continue;
    if (!filter.user.empty() && row.user != filter.user) continue;
    if (matched++ >= filter.offset && static_cast<int32_t>(out->size()) < filter.limit) {
      out->push_back(row);
    }
  }
  if (total != nullptr) *total = matched;
  return 0;
}

// The system log, interposed so a test sees each line.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordLog(priority, format, args);
  va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordLog(priority, format, args);
  va_end(args);
}
