/*
 * Yields the one token that callers must present, reading it from disk or making it on first use.
 * LoadOrCreateAdminToken prepares the parent directory, then tries an exclusive create; the result
 * of that single open decides between writing a fresh token and handing over to ReadToken. Output
 * arguments for the token are set only once everything has succeeded, and failures leave a reason
 * in the error string.
 */
#include "host/admin_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/secrets.h"

namespace orva_host {
namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates every missing directory of `dir` with mode 0700 and makes the last
// one private if it is ours.
bool MakePrivateDirectories(const std::string& dir, std::string* error) {
  // Starts at 1 so that the leading slash of an absolute path never gives an empty prefix: "/a/b"
  // creates "/a" at pos 2 and "/a/b" at pos 4.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = ErrnoText("cannot create", prefix);
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a directory: " + dir;
    return false;
  }
  // Only the last directory is tightened, and only when this user owns it; another owner's
  // directory keeps its mode.
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    *error = ErrnoText("cannot make private", dir);
    return false;
  }
  return true;
}

bool IsHexToken(const std::string& text) {
  if (text.size() != kAdminTokenHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("cannot open", path);
    return false;
  }
  struct stat st;
  // Checks the open descriptor, not the path, so the file examined is the very one read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    *error =
        "refusing token file " + path + ": it must be a regular file of this user with mode 0600";
    return false;
  }
  // Room for the 64 digits, a newline and one byte more: a longer file still fills 66 bytes, keeps
  // at least 65 after the newline is dropped, and fails the length check.
  char buffer[kAdminTokenHexLength + 2];
  ssize_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + total, sizeof(buffer) - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
    if (static_cast<size_t>(total) == sizeof(buffer)) break;
  }
  close(fd);
  std::string text(buffer, static_cast<size_t>(total));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!IsHexToken(text)) {
    *error = "token file " + path + " does not hold a 64-hex-digit token";
    return false;
  }
  *token = std::move(text);
  return true;
}

}  // namespace

bool LoadOrCreateAdminToken(const std::string& path, std::string* token, bool* created,
                            std::string* error) {
  *created = false;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      !MakePrivateDirectories(path.substr(0, slash), error)) {
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ReadToken(path, token, error);
    *error = ErrnoText("cannot create", path);
    return false;
  }
  std::string fresh = RandomHex(kAdminTokenHexLength / 2);
  const std::string line = fresh + "\n";
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == line.size() && fsync(fd) == 0;
  close(fd);
  // A partly written file must go, or the next start would find it and refuse it.
  if (!ok) {
    *error = ErrnoText("cannot write", path);
    unlink(path.c_str());
    return false;
  }
  *token = std::move(fresh);
  *created = true;
  return true;
}

}  // namespace orva_host
