// The outcome of a platform operation: success, or a failure with the
// errno that caused it (0 when no system call failed), the OLIBC_ERR_*
// category the C boundary reports for it, and the source line that decided
// it.
//
// A failure is logged once, where it is decided (ORVA_ERRNO, ORVA_ERROR);
// passing a Status up the stack never logs it again. Only the exported C
// functions turn a failed Status into the thread's last error
// (RaiseError in services/last_error.h). A Status is a small value:
// copyable, and safe to pass between threads.
#ifndef ORVA_SERVICES_STATUS_H_
#define ORVA_SERVICES_STATUS_H_

#include <stdint.h>
#include <string.h>

namespace orva {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  // A failure without logging it: for a failure already logged by its own
  // maker (ORVA_ERRNO and ORVA_ERROR use it after logging).
  static Status Failure(int32_t code, int error_number, const char* file, int line) {
    Status status;
    const char* slash = strrchr(file, '/');
    status.code_ = code;
    status.errno_ = error_number;
    status.file_ = slash != nullptr ? slash + 1 : file;
    status.line_ = line;
    return status;
  }

  bool ok() const { return code_ == 0; }
  int32_t code() const { return code_; }       // OLIBC_ERR_*; OLIBC_ERR_NONE when ok
  int error_number() const { return errno_; }  // errno, 0 when none
  const char* file() const { return file_; }   // base name of the deciding source file
  int line() const { return line_; }

 private:
  int32_t code_ = 0;
  int errno_ = 0;
  const char* file_ = "";  // a string literal's tail: valid for the process
  int line_ = 0;
};

// Logs "<message>: <strerror(error_number)>" (or "<message>" when
// error_number is 0) with the deciding file and line, once, and returns that
// failure. Called through the macros below.
Status LogFailure(int32_t code, int error_number, const char* file, int line, const char* format,
                  ...) __attribute__((format(printf, 5, 6)));

}  // namespace orva

// A failure caused by the system call that set `error_number` (an errno).
#define ORVA_ERRNO(code, error_number, ...) \
  ::orva::LogFailure((code), (error_number), __FILE__, __LINE__, __VA_ARGS__)
// A failure no system call caused (a refused argument, a malformed file).
#define ORVA_ERROR(code, ...) ::orva::LogFailure((code), 0, __FILE__, __LINE__, __VA_ARGS__)

// Returns the Status of `expr` from the enclosing function when it failed.
#define ORVA_RETURN_IF_ERROR(expr)               \
  do {                                           \
    ::orva::Status orva_status_ = (expr);        \
    if (!orva_status_.ok()) return orva_status_; \
  } while (0)

#endif  // ORVA_SERVICES_STATUS_H_
