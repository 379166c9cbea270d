/*
 * Answers one page of the audit trail. AuditList() checks the parameters, turns page and limit
 * into an offset, has ORVAAuditList() fetch the records and the total, and converts each record
 * with RecordToJson(). Every path sets the response once: a parameter error, a read error or the
 * data. Both errors also go to the system log.
 */
#include "eventlog/audit_list_handler.h"

#include <json/reader.h>
#include <syslog.h>

#include <limits>
#include <memory>
#include <vector>

#include "eventlog/event_log_handler.h"
#include "platform/orva_platform_admin.h"

namespace {

constexpr const char* kSource = "ORVA.Core.EventLog";
constexpr size_t kMaxUserLength = 64;

// The JSON value of recorded text; null for none (or text that is not JSON).
Json::Value RecordedJson(const std::string& text) {
  Json::Value value;
  if (text.empty()) return value;
  // newCharReader() hands over ownership, so the unique_ptr frees the reader on every return.
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Returns a fresh null because a failed parse may leave value partly filled.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
  return value;
}

Json::Value RecordToJson(const ORVAAuditRecord& r) {
  Json::Value row(Json::objectValue);
  row["id"] = Json::Value(static_cast<Json::Int64>(r.id));
  row["time"] = Json::Value(static_cast<Json::Int64>(r.time));
  row["kind"] = r.kind;
  row["user"] = r.user;
  row["address"] = r.address;
  row["api"] = r.api;
  row["version"] = r.version;
  row["method"] = r.method;
  // Stored as text but nested as JSON, so the client gets an object here and not a quoted string;
  // "before" and "after" are treated alike.
  row["params"] = RecordedJson(r.params);
  row["code"] = r.code;
  row["before"] = RecordedJson(r.before);
  row["after"] = RecordedJson(r.after);
  row["detail"] = r.detail;
  row["intent"] = Json::Value(static_cast<Json::Int64>(r.intent));
  row["outcome"] = r.outcome;
  return row;
}

// The string parameter `name`: true with `*out` "" when absent; false when
// present but not a string of at most `max_length` bytes.
bool StringParam(const ORVA::APIRequest& request, const char* name, size_t max_length,
                 std::string* out) {
  // Cleared first so that an absent parameter leaves nothing from earlier in `*out`.
  out->clear();
  if (!request.HasParam(name)) return true;
  const Json::Value value = request.GetParam(name, Json::Value());
  if (!value.isString()) return false;
  *out = value.asString();
  // Too long a string is still left in `*out`, so only the result tells whether it may be used.
  return out->size() <= max_length;
}

// Empty passes because StringParam() yields "" when the parameter is absent.
bool IsKind(const std::string& kind) {
  return kind.empty() || kind == "login" || kind == "logout" || kind == "change" ||
         kind == "refused" || kind == "prune";
}

}  // namespace

void AuditList(ORVA::APIRequest* request, ORVA::APIResponse* response) {
  ORVAAuditFilter filter;
  const char* bad = nullptr;
  const int64_t page = IntegerParam(*request, "page", 1, std::numeric_limits<int32_t>::max(), 1);
  const int64_t limit = IntegerParam(*request, "limit", 1, kAuditMaxLimit, kAuditDefaultLimit);
  // The checks fill the filter as they go, and the first failure is the only one reported. A
  // negative page or limit marks a bad number.
  if (!StringParam(*request, "kind", 16, &filter.kind) || !IsKind(filter.kind)) {
    bad = "kind";
  } else if (!StringParam(*request, "user", kMaxUserLength, &filter.user)) {
    bad = "user";
  } else if (page < 0) {
    bad = "page";
  } else if (limit < 0) {
    bad = "limit";
  }
  if (bad != nullptr) {
    syslog(LOG_ERR, "%s:%d wrong the paramter: %s", kSource, __LINE__, bad);
    response->SetError(EVENTLOG_ERR_BAD_PARAM, Json::Value());
    return;
  }
  filter.limit = static_cast<int32_t>(limit);
  // Page numbers start at 1: page 3 with limit 50 skips 100 records. The product is taken in 64
  // bits, as page may be as large as an int32_t allows.
  filter.offset = (page - 1) * limit;

  std::vector<ORVAAuditRecord> records;
  int64_t total = 0;
  if (ORVAAuditList(filter, &records, &total) < 0) {
    syslog(LOG_ERR, "%s:%d cannot read the audit trail", kSource, __LINE__);
    response->SetError(EVENTLOG_ERR_GENERIC, Json::Value());
    return;
  }
  // Typed as an array up front so that a page with no records answers [] and not null.
  Json::Value rows(Json::arrayValue);
  for (const ORVAAuditRecord& record : records) rows.append(RecordToJson(record));
  Json::Value data(Json::objectValue);
  data["rows"] = rows;
  data["total"] = Json::Value(static_cast<Json::Int64>(total));
  // Page and limit are the values the query used.
  data["page"] = Json::Value(static_cast<Json::Int64>(page));
  data["limit"] = Json::Value(static_cast<Json::Int64>(limit));
  response->SetSuccess(data);
}
