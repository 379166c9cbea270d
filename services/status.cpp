/*
 * Builds the Status of a failure and writes its one log line, cause included, before returning it.
 */
#include "services/status.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "services/platform_log.h"

namespace orva {

Status LogFailure(int32_t code, int error_number, const char* file, int line, const char* format,
                  ...) {
  Status status = Status::Failure(code, error_number, file, line);
  // A longer message is cut to 511 characters; vsnprintf still ends it with a NUL.
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Stays empty for error_number 0, so no cause is printed.
  char cause[128] = "";
  if (error_number != 0) {
    char buffer[96];
    // The GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
    snprintf(cause, sizeof cause, ": %s", strerror_r(error_number, buffer, sizeof buffer));
  }
  char line_text[768];
  snprintf(line_text, sizeof line_text, "platform: %s%s [0x%04X %s:%d]", message, cause,
           static_cast<unsigned>(code), status.file(), status.line());
  WriteLogLine(line_text);
  return status;
}

}  // namespace orva
