// The calling thread's last error, raised where a failure is detected.
#ifndef ORVA_SERVICES_LAST_ERROR_H_
#define ORVA_SERVICES_LAST_ERROR_H_

#include <stdint.h>

namespace orva {

// Records `code` raised at `file`:`line` as the calling thread's last error
// (only the file's base name is kept) and returns false, so that a failing
// internal function can end with `return ORVA_FAIL(code);`.
bool RaiseError(int32_t code, const char* file, int line);

// Resets the calling thread's last error to OLIBC_ERR_NONE.
void ClearError();

}  // namespace orva

#define ORVA_FAIL(code) ::orva::RaiseError((code), __FILE__, __LINE__)

#endif  // ORVA_SERVICES_LAST_ERROR_H_
