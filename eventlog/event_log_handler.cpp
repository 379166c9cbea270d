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

int32_t EventLogLimit(const ORVA::APIRequest& request) {
  if (!request.HasParam("limit")) return kEventLogDefaultLimit;
  const Json::Value limit = request.GetParam("limit", Json::Value());
  // jsoncpp's isInt() also accepts a real with an integral value (10.0);
  // only an integer as sent counts here.
  const bool integer = limit.type() == Json::intValue || limit.type() == Json::uintValue;
  if (!integer || !limit.isInt()) return -1;
  const int32_t n = limit.asInt();
  return n >= 1 && n <= kEventLogMaxLimit ? n : -1;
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
