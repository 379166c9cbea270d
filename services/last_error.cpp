#include "services/last_error.h"

#include <string.h>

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

}  // namespace

bool RaiseError(int32_t code, const char* file, int line) {
  const char* slash = strrchr(file, '/');
  t_last_error.code = code;
  t_last_error.file = slash != nullptr ? slash + 1 : file;
  t_last_error.line = line;
  return false;
}

bool RaiseError(const Status& status) {
  t_last_error.code = status.code();
  t_last_error.file = status.file();
  t_last_error.line = status.line();
  return false;
}

void ClearError() { t_last_error = LastError(); }

}  // namespace orva

extern "C" {

ORVA_EXPORT int32_t OLIBCErrGet(void) { return orva::t_last_error.code; }
ORVA_EXPORT const char* OLIBCErrorGetFile(void) { return orva::t_last_error.file; }
ORVA_EXPORT int32_t OLIBCErrorGetLine(void) { return orva::t_last_error.line; }

}  // extern "C"
