/*
 * Packs an audit row into JSON text for a snapshot's label and unpacks it again. The whole row
 * sits under one "owed" member, which sets it apart from a pending change's record with its
 * members at the top level. Both directions walk the same table of text members; the three numbers
 * are handled by hand on each side.
 */
#include "host/changes/owed_row.h"

#include <json/value.h>

#include "host/wire/json_text.h"
#include "host/wire/request_params.h"

namespace orva_host {
namespace {

constexpr char kOwed[] = "owed";

// The text members of a row, by name.
const struct {
  const char* name;
  std::string ORVAAuditRecord::*member;
} kTexts[] = {
    {"kind", &ORVAAuditRecord::kind},       {"user", &ORVAAuditRecord::user},
    {"address", &ORVAAuditRecord::address}, {"api", &ORVAAuditRecord::api},
    {"method", &ORVAAuditRecord::method},   {"params", &ORVAAuditRecord::params},
    {"before", &ORVAAuditRecord::before},   {"after", &ORVAAuditRecord::after},
    {"detail", &ORVAAuditRecord::detail},   {"outcome", &ORVAAuditRecord::outcome},
};

}  // namespace

std::string EncodeOwedLabel(const ORVAAuditRecord& row) {
  Json::Value fields(Json::objectValue);
  for (const auto& text : kTexts) fields[text.name] = row.*text.member;
  fields["version"] = row.version;
  fields["code"] = row.code;
  fields["intent"] = static_cast<Json::Int64>(row.intent);
  Json::Value label(Json::objectValue);
  label[kOwed] = fields;
  std::string out;
  AppendJson(label, &out);
  return out;
}

bool DecodeOwedLabel(const std::string& label, ORVAAuditRecord* row) {
  Json::Value parsed(Json::objectValue);
  if (label.empty() || !DecodeJsonObjectParams(label, &parsed)) return false;
  const Json::Value& fields = parsed[kOwed];
  // The object test must come first: looking up a name in a number, as in {"owed":5}, is an error
  // in JsonCpp rather than a null.
  if (!fields.isObject() || !fields["version"].isInt() || !fields["code"].isInt() ||
      !fields["intent"].isInt64()) {
    return false;
  }
  // Filled aside, so that *row stays as it was when a later member turns out wrong.
  ORVAAuditRecord read;
  for (const auto& text : kTexts) {
    const Json::Value& value = fields[text.name];
    // Every name in the table is required, even when its text is empty. A member added to the
    // table therefore makes labels stored earlier unreadable.
    if (!value.isString()) return false;
    read.*text.member = value.asString();
  }
  read.version = fields["version"].asInt();
  read.code = fields["code"].asInt();
  read.intent = fields["intent"].asInt64();
  *row = std::move(read);
  return true;
}

}  // namespace orva_host
