/*
 * Keeps one error record per thread for the exported getters, and a per-thread chain of scopes
 * that can hold failures back from it. RaiseError picks the target: the innermost live scope if
 * there is one, else the thread's record.
 */
#include "services/last_error.h"

#include "platform/orva_services.h"
#include "services/export.h"

namespace orva {
namespace {

struct LastError {
  int32_t code = OLIBC_ERR_NONE;
  const char* file = "";  // points into a string literal: valid for the process
  int32_t line = 0;
};

thread_local LastError t_last_error;
thread_local RaisedFailure* t_raised = nullptr;

}  // namespace

RaisedFailure::RaisedFailure() : outer_(t_raised) { t_raised = this; }

// Puts the enclosing scope back in charge, so scopes must end in the reverse order of their start.
RaisedFailure::~RaisedFailure() { t_raised = outer_; }

bool RaiseError(const Status& status) {
  if (t_raised != nullptr) {
    t_raised->status_ = status;
    return false;
  }
  t_last_error.code = status.code();
  t_last_error.file = status.file();
  t_last_error.line = status.line();
  return false;
}

void RecordOutcome(const Status& status) {
  if (status.ok()) {
    // Within a scope a success changes nothing: an earlier error of the thread stays.
    if (t_raised == nullptr) t_last_error = LastError();
    return;
  }
  RaiseError(status);
}

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t OLIBCErrGet(void) { return orva::t_last_error.code; }
ORVA_EXPORT const char* OLIBCErrorGetFile(void) { return orva::t_last_error.file; }
ORVA_EXPORT int32_t OLIBCErrorGetLine(void) { return orva::t_last_error.line; }

}  // extern "C"
