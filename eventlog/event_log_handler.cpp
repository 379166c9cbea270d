/*
 * Answers a request for recent event log rows in three steps: check the limit, read the rows from
 * the platform, turn them into JSON. EventLogGet leaves at the first step that fails, after one
 * log line and one error answer, so a refused limit does not reach the platform.
 */
#include "eventlog/event_log_handler.h"

#include <syslog.h>

#include <vector>

#include "platform/orva_platform_admin.h"

namespace {

// Log lines name the module, as the terminal module's lines do.
constexpr const char* kSource = "ORVA.Core.EventLog";

Json::Value EventToJson(const ORVALogEvent& event) {
  Json::Value row(Json::objectValue);
  row["id"] = Json::Value(static_cast<Json::Int64>(event.id));
  row["time"] = Json::Value(static_cast<Json::Int64>(event.time));
  row["event_id"] = Json::Value(event.event_id);
  row["message"] = Json::Value(event.message);
  return row;
}

}  // namespace

// Since -1 marks a refusal, `min` must be 0 or more for a caller to tell it from a value.
// `fallback` is returned without a range check.
int64_t IntegerParam(const ORVA::APIRequest& request, const char* name, int64_t min, int64_t max,
                     int64_t fallback) {
  if (!request.HasParam(name)) return fallback;
  const Json::Value value = request.GetParam(name, Json::Value());
  // jsoncpp's isInt64() also accepts a real with an integral value (10.0);
  // only an integer as sent counts here.
  const bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  // isInt64() refuses unsigned values above the signed 64-bit maximum, which asInt64() could not
  // convert.
  if (!integer || !value.isInt64()) return -1;
  const int64_t n = value.asInt64();
  return n >= min && n <= max ? n : -1;
}

int32_t EventLogLimit(const ORVA::APIRequest& request) {
  // The narrowing loses nothing, as the range was checked on 64 bits: 4294967306 is already -1
  // here.
  return static_cast<int32_t>(
      IntegerParam(request, "limit", 1, kEventLogMaxLimit, kEventLogDefaultLimit));
}

void EventLogGet(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  const int32_t limit = EventLogLimit(*request);
  if (limit < 0) {
    syslog(LOG_ERR, "%s:%d wrong the paramter: %s", kSource, __LINE__, "limit");
    response->SetError(EVENTLOG_ERR_BAD_PARAM, Json::Value());
    return;
  }

  std::vector<ORVALogEvent> events;
  if (ORVALogRecent(limit, &events) < 0) {
    syslog(LOG_ERR, "%s:%d cannot read the event log", kSource, __LINE__);
    response->SetError(EVENTLOG_ERR_GENERIC, Json::Value());
    return;
  }

  Json::Value rows(Json::arrayValue);
  for (const ORVALogEvent& event : events) rows.append(EventToJson(event));
  Json::Value data(Json::objectValue);
  data["events"] = rows;
  response->SetSuccess(data);
}
