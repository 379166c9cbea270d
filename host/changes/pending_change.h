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

// The label text of `change` (its id is the snapshot's name, not stored).
std::string EncodePendingLabel(const PendingChange& change);

// Reads a label written by EncodePendingLabel into *change (id untouched).
// False for any other text, such as the empty label of a call in progress.
bool DecodePendingLabel(const std::string& label, PendingChange* change);

}  // namespace orva_host

#endif  // ORVA_HOST_PENDING_CHANGE_H_
