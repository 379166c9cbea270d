#include "services/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/orva_services.h"
#include "services/last_error.h"
#include "util/dir_list.h"
#include "util/durable_file.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

constexpr int kLockWaitMs = 10000;

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// The platform's failure for util's negative errno `result`.
bool FailIo(int result) {
  errno = -result;
  return ORVA_FAIL(OLIBC_ERR_IO);
}

}  // namespace

std::string DirName(const std::string& path) { return util::DirName(path); }

bool StampFile(const std::string& path, FileStamp* stamp, bool* exists) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      return true;
    }
    return ORVA_FAIL(OLIBC_ERR_IO);
  }
  *exists = true;
  *stamp = StampOf(st);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* content, FileStamp* stamp) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it has no effect
  // on a regular file's reads).
  util::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return ORVA_FAIL(OLIBC_ERR_IO);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ORVA_FAIL(OLIBC_ERR_IO);
  if (!S_ISREG(st.st_mode)) return ORVA_FAIL(OLIBC_ERR_NOT_REGULAR);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  if (!util::ReadAll(fd.get(), &data)) return ORVA_FAIL(OLIBC_ERR_IO);
  if (stamp != nullptr) *stamp = StampOf(st);
  content->swap(data);
  return true;
}

namespace {
std::atomic<uint64_t> g_write_generation{0};
void NoteWrite() { g_write_generation.fetch_add(1, std::memory_order_release); }
}  // namespace

uint64_t WriteGeneration() { return g_write_generation.load(std::memory_order_acquire); }

bool DirLock::Acquire(const std::string& dir) {
  util::ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ORVA_FAIL(OLIBC_ERR_IO);
  // Polling with a deadline instead of blocking: a writer stuck forever
  // must not hang every caller with it.
  for (int waited_ms = 0;; waited_ms += 2) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited_ms >= kLockWaitMs) {
      return ORVA_FAIL(OLIBC_ERR_LOCK);
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  fd_ = std::move(fd);
  NoteWrite();  // what the previous holder wrote must be seen
  return true;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                           const TempFileCheck& check) {
  const int result = util::ReplaceFileAtomically(path, content, new_mode, check);
  NoteWrite();
  if (result == -ECANCELED) return false;  // the check raised its own error
  return result == 0 || FailIo(result);
}

bool ResolveWriteTarget(const std::string& path, std::string* target) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ORVA_FAIL(OLIBC_ERR_IO);
    *target = path;
    return true;
  }
  if (!S_ISLNK(st.st_mode)) {
    *target = path;
    return true;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return ORVA_FAIL(OLIBC_ERR_IO);
  }
  *target = resolved;
  return true;
}

bool RemoveFileDurably(const std::string& path) {
  const int result = util::RemoveFileDurably(path);
  NoteWrite();
  return result == 0 || FailIo(result);
}

bool CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode) {
  const int result = util::CreateFileIfMissing(path, content, mode);
  NoteWrite();
  return result == 0 || FailIo(result);
}

bool MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT);
  const bool made = util::MakeDirectories(dir, mode);
  NoteWrite();
  if (!made) return ORVA_FAIL(OLIBC_ERR_IO);
  return true;
}

void RemoveStrayTempFiles(const std::string& dir) {
  // Under the writers' lock, so that a write in progress keeps its file.
  DirLock lock;
  if (!lock.Acquire(dir)) return;
  std::vector<std::string> names;
  if (util::ListDirectory(dir, &names) < 0) return;
  for (const std::string& name : names) {
    if (util::IsTempFileName(name)) unlink((dir + "/" + name).c_str());
  }
}

void RemoveStrayTempFilesOf(const std::string& path) { util::RemoveStrayTempFilesOf(path); }

}  // namespace orva
