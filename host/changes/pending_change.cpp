/*
 * Turns a pending change into a JSON record and label text, and reads that text back. Writing and
 * reading name the same six members separately, so a change to one side needs the other. The
 * caller's user and address are not in the record, and decoding leaves those fields as they were.
 */
#include "host/changes/pending_change.h"

#include "host/wire/json_text.h"
#include "host/wire/request_params.h"

namespace orva_host {

Json::Value PendingRecord(const PendingChange& change) {
  Json::Value record(Json::objectValue);
  record["api"] = change.call.api;
  record["version"] = change.call.version;
  record["method"] = change.call.method;
  record["params"] = change.call.params;
  record["window"] = change.window_seconds;
  // A point in time, not a length, so it still holds when the label is read much later.
  record["deadline"] = static_cast<Json::Int64>(change.deadline);
  return record;
}

std::string EncodePendingLabel(const PendingChange& change) {
  std::string text;
  AppendJson(PendingRecord(change), &text);
  return text;
}

bool DecodePendingLabel(const std::string& label, PendingChange* change) {
  Json::Value record(Json::objectValue);
  if (label.empty() || !DecodeJsonObjectParams(label, &record)) return false;
  const Json::Value& api = record["api"];
  const Json::Value& version = record["version"];
  const Json::Value& method = record["method"];
  const Json::Value& params = record["params"];
  const Json::Value& window = record["window"];
  const Json::Value& deadline = record["deadline"];
  // All types are tested before the first assignment, so a refused label leaves *change untouched.
  // Nothing is converted: a version of "1" as text is refused.
  if (!api.isString() || !version.isInt() || !method.isString() || !params.isObject() ||
      !window.isInt() || !deadline.isInt64()) {
    return false;
  }
  change->call.api = api.asString();
  change->call.version = version.asInt();
  change->call.method = method.asString();
  change->call.params = params;
  change->window_seconds = window.asInt();
  change->deadline = deadline.asInt64();
  return true;
}

}  // namespace orva_host
