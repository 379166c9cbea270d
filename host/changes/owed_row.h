// An outcome row that the audit trail could not take when its change was
// settled, kept in the label of the change's snapshot until it is written:
// the snapshot then says how the change ended, and is never restored.
#ifndef ORVA_HOST_OWED_ROW_H_
#define ORVA_HOST_OWED_ROW_H_

#include <string>

#include "platform/orva_platform_admin.h"

namespace orva_host {

// The label text of snapshot that owes `row` (its id and time not kept:
// the trail gives them when the row is written).
std::string EncodeOwedLabel(const ORVAAuditRecord& row);

// Reads a label written by EncodeOwedLabel into *row. False for any other
// text, such as a pending change's record.
bool DecodeOwedLabel(const std::string& label, ORVAAuditRecord* row);

}  // namespace orva_host

#endif  // ORVA_HOST_OWED_ROW_H_
