/*
 * Loads or creates a secret token file and keeps the token in force in step with it.
 * LoadOrCreateAdminToken() makes the directory private, then reads the file or creates it;
 * ReadToken() applies the same checks at start and at each reload. AdminTokenSource publishes the
 * token through an atomic pointer, so that matching needs no lock while Reload(), serialised by a
 * mutex, swaps it.
 */
#include "host/auth/admin_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/auth/secrets.h"
#include "util/durable_file.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva_host {
namespace {

// Reads errno, so call it before anything else that may change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates every missing directory of `dir` with mode 0700 and makes the last
// one private if it is ours.
bool MakePrivateDirectories(const std::string& dir, std::string* error) {
  if (!orva::util::MakeDirectories(dir, 0700)) {
    *error = ErrnoText("cannot create", dir);
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *error = ErrnoText("cannot stat", dir);
    return false;
  }
  // Only a directory of this user is tightened; one of another owner, such as a shared system
  // directory, keeps its mode.
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    *error = ErrnoText("cannot make private", dir);
    return false;
  }
  return true;
}

// Lower-case digits only: a token written with A to F is refused.
bool IsHexToken(const std::string& text) {
  if (text.size() != kAdminTokenHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the open
  // descriptor, so they concern the very file that is read.
  const orva::util::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *error = ErrnoText("cannot open", path);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *error =
        "refusing token file " + path + ": it must be a regular file of this user with mode 0600";
    return false;
  }
  // One byte more than a token and its newline is enough to refuse a longer file.
  std::string text;
  orva::util::ReadAll(fd.get(), &text, kAdminTokenHexLength + 2);
  // Drops one newline only: 64 digits and two newlines leave 65 characters, which IsHexToken()
  // refuses.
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
  // A bare file name, or a file directly under the root, has no directory to prepare.
  if (slash != std::string::npos && slash > 0 &&
      !MakePrivateDirectories(path.substr(0, slash), error)) {
    return false;
  }
  struct stat st;
  // lstat() sees a dangling link as present, so it goes to ReadToken() and is refused there
  // instead of being taken for a missing file.
  if (lstat(path.c_str(), &st) == 0) return ReadToken(path, token, error);
  if (errno != ENOENT) {
    *error = ErrnoText("cannot stat", path);
    return false;
  }
  // Written whole beside the file and linked into place: a crash leaves no
  // file or a complete one, never an empty token file.
  orva::util::RemoveStrayTempFilesOf(path);
  std::string fresh = RandomHex(kAdminTokenHexLength / 2);
  bool made = false;
  if (const int result = orva::util::CreateFileIfMissing(path, fresh + "\n", 0600, &made);
      result < 0) {
    // The call returns its error as a negative number, while ErrnoText() reads errno.
    errno = -result;
    *error = ErrnoText("cannot create", path);
    return false;
  }
  // Made meanwhile by another process: that one's token is the token.
  if (!made) return ReadToken(path, token, error);
  *token = std::move(fresh);
  *created = true;
  return true;
}

AdminTokenSource::AdminTokenSource(std::string path, std::string token) : path_(std::move(path)) {
  tokens_.push_back(std::move(token));
  current_.store(&tokens_.back(), std::memory_order_release);
  // If this fails the stamp stays zero, so the file looks changed once it can be read.
  if (!path_.empty()) StampOf(path_, &stamp_);
}

bool AdminTokenSource::Matches(std::string_view candidate) const {
  // Acquire pairs with the release store that published the pointer: the string behind it is seen
  // complete.
  return ConstantTimeEquals(candidate, *current_.load(std::memory_order_acquire));
}

bool AdminTokenSource::StampOf(const std::string& path, Stamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime = st.st_mtim;
  stamp->ctime = st.st_ctim;
  return true;
}

bool AdminTokenSource::Same(const Stamp& a, const Stamp& b) {
  // ctime is compared too because an edit can keep the size and set mtime back.
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

bool AdminTokenSource::Reload(bool even_if_unchanged) {
  if (path_.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Stamp now;
  if (!StampOf(path_, &now) || (Same(now, stamp_) && !even_if_unchanged)) return false;
  // Stored before the file is read: a bad file is logged once, not at every call, and a write
  // during the read shows as a new stamp next time.
  stamp_ = now;
  std::string token;
  std::string error;
  if (!ReadToken(path_, &token, &error)) {
    // Half-written by an editor, perhaps: the old token stays until the
    // file is good again.
    syslog(LOG_WARNING, "token file changed but cannot be used: %s", error.c_str());
    return false;
  }
  // Relaxed is enough, as the pointer changes only under the mutex held here. A rewritten file
  // with the same token leaves the generation alone.
  if (ConstantTimeEquals(token, *current_.load(std::memory_order_relaxed))) return false;
  // A deque's push_back() doesn't move its elements, so pointers that readers hold stay good.
  tokens_.push_back(std::move(token));
  current_.store(&tokens_.back(), std::memory_order_release);
  // Raised after the pointer is stored: a thread that sees the new generation also sees the new
  // token.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  syslog(LOG_INFO, "admin token reloaded from %s: its sessions ended", path_.c_str());
  return true;
}

}  // namespace orva_host
