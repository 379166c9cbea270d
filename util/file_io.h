// Whole reads and writes on file descriptors and directory creation, shared
// by the platform library and the host. Failures return false with errno
// set; nothing here logs or raises the platform's last error.
#ifndef ORVA_UTIL_FILE_IO_H_
#define ORVA_UTIL_FILE_IO_H_

#include <stddef.h>
#include <sys/types.h>

#include <limits>
#include <string>
#include <string_view>

namespace orva::util {

// Appends what `fd` yields until its end, or until `limit` bytes have been
// appended, to *out (retrying interrupted reads). On failure *out holds what
// was read before it.
bool ReadAll(int fd, std::string* out, size_t limit = std::numeric_limits<size_t>::max());

// Writes all of `data` to `fd`, retrying interrupted and short writes.
bool WriteAll(int fd, std::string_view data);

// Creates `dir` and its missing parents with `mode` (existing ones are left
// as they are). Fails with ENOTDIR when `dir` exists but is no directory.
bool MakeDirectories(const std::string& dir, mode_t mode);

}  // namespace orva::util

#endif  // ORVA_UTIL_FILE_IO_H_
