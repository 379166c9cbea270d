// The "ORVA.Core.EventLog" web API: read-only access to the most recent rows
// of the appliance's system event log, for the administration page.
//
// Method "get", version 1. Parameter "limit": a JSON integer from 1 to 100,
// 10 when absent. Answer: {"events":[{"id","time","event_id","message"},...]}
// newest first. Errors: EVENTLOG_ERR_BAD_PARAM when "limit" is present but
// not an integer in range; EVENTLOG_ERR_GENERIC when the log cannot be read.
// Error answers carry a JSON null value. Each failure writes one LOG_ERR
// line to the system log.
//
// Stateless: every call reads the platform anew, so it may run on any number
// of host threads at once.
#ifndef ORVA_EVENTLOG_EVENT_LOG_HANDLER_H_
#define ORVA_EVENTLOG_EVENT_LOG_HANDLER_H_

#include <json/value.h>

#include <cstdint>

#include "platform/orva_api.h"

constexpr int32_t EVENTLOG_ERR_GENERIC = 2501;
constexpr int32_t EVENTLOG_ERR_BAD_PARAM = 2502;

constexpr int32_t kEventLogDefaultLimit = 10;
constexpr int32_t kEventLogMaxLimit = 100;

// The value of the integer parameter `name` of `request`: `fallback` when
// absent, the value when it is a JSON integer (not a real, string, boolean
// or null) from `min` to `max`, and -1 otherwise.
int64_t IntegerParam(const ORVA::APIRequest& request, const char* name, int64_t min, int64_t max,
                     int64_t fallback);

// The number of rows that `request` asks for: kEventLogDefaultLimit when it
// carries no "limit", the value when "limit" is a JSON integer (not a real,
// string, boolean or null) from 1 to kEventLogMaxLimit, and -1 otherwise.
int32_t EventLogLimit(const ORVA::APIRequest& request);

// Entry function of ("ORVA.Core.EventLog", 1, "get"); answers exactly once.
void EventLogGet(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_EVENTLOG_EVENT_LOG_HANDLER_H_
