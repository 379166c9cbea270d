// The calling thread's last error: the C boundary's way of telling a module
// why an exported function failed (OLIBCErrGet, OLIBCErrorGetFile,
// OLIBCErrorGetLine). Inside the library failures travel as Status values
// (services/status.h); an exported function records the one it fails with.
#ifndef ORVA_SERVICES_LAST_ERROR_H_
#define ORVA_SERVICES_LAST_ERROR_H_

#include <stdint.h>

#include "platform/orva_services.h"
#include "services/status.h"

namespace orva {

// Records the failed `status` (its category, file and line) as the calling
// thread's last error and returns false, so that an exported function can
// end with `return RaiseError(status), -1;`. Logs nothing: the status was
// logged where it was made.
bool RaiseError(const Status& status);

// True when `status` is a success; else records it as RaiseError does and
// returns false. For the functions that still answer bool (the backend
// interfaces of services/backend.h and what they call), at the point where
// they make or receive a Status.
inline bool RaiseOnFailure(const Status& status) { return status.ok() || RaiseError(status); }

// The outcome of an exported function that returns nothing, whose last
// error is the only sign of a failure: records `status`, or no error at all
// when it is a success.
void RecordOutcome(const Status& status);

// While alive, a failure raised on this thread (RaiseError, RaiseOnFailure)
// by code that still answers bool is kept here instead of
// becoming the thread's last error: for a call whose failure the caller
// tolerates or reports otherwise, so that it never reaches the C boundary.
// Scopes nest; the innermost one keeps the failures. Not to be shared
// between threads.
class RaisedFailure {
 public:
  RaisedFailure();
  ~RaisedFailure();
  RaisedFailure(const RaisedFailure&) = delete;
  RaisedFailure& operator=(const RaisedFailure&) = delete;

  // The last failure raised while alive; success when none was.
  const Status& status() const { return status_; }
  // The Status of a call inside the scope that answered `ok`: success, or
  // what it raised (OLIBC_ERR_IO from here if it raised nothing).
  Status Of(bool ok) const {
    if (ok) return Status();
    return status_.ok() ? Status::Failure(OLIBC_ERR_IO, 0, __FILE__, __LINE__) : status_;
  }

 private:
  friend bool RaiseError(const Status& status);
  RaisedFailure* const outer_;
  Status status_;
};

}  // namespace orva

#endif  // ORVA_SERVICES_LAST_ERROR_H_
