/*
 * Turns single read, write and mkdir calls into whole operations by repeating them until done or
 * failed.
 */
#include "util/file_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::util {

bool ReadAll(int fd, std::string* out, size_t limit) {
  char buf[8192];
  size_t appended = 0;
  while (appended < limit) {
    // Asking for no more than what is left of the limit keeps surplus bytes in the descriptor:
    // with limit 8193 and 8192 appended, want is 1.
    size_t want = limit - appended < sizeof buf ? limit - appended : sizeof buf;
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    appended += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = EINVAL;
    return false;
  }
  // Creates each prefix that ends before a slash, then the whole: "/a/b" gives "/a", then "/a/b".
  // Starting at 1 skips a leading slash.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (mkdir(dir.substr(0, pos).c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so the type still has to be checked.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace orva::util
