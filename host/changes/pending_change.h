// A change waiting for its confirmation, and its record in the label of its
// platform snapshot (compact JSON).
#ifndef ORVA_HOST_PENDING_CHANGE_H_
#define ORVA_HOST_PENDING_CHANGE_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "host/changes/change_transactions.h"

namespace orva_host {

struct PendingChange {
  std::string id;  // the name of its snapshot
  ChangeCall call;
  int32_t window_seconds = 0;
  int64_t deadline = 0;  // seconds since the epoch
};

// The record of `change` as an object: "api", "version", "method",
// "params", "window", "deadline" (its id is the snapshot's name, not
// included). The label stores it; `pending` answers it with more members.
Json::Value PendingRecord(const PendingChange& change);

// The label text of `change`: PendingRecord() as compact JSON.
std::string EncodePendingLabel(const PendingChange& change);

// Reads a label written by EncodePendingLabel into *change (id untouched).
// False for any other text, such as the empty label of a call in progress.
bool DecodePendingLabel(const std::string& label, PendingChange* change);

}  // namespace orva_host

#endif  // ORVA_HOST_PENDING_CHANGE_H_
