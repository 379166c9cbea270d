/*
 * Wraps the file primitives of util in Status results and adds change stamps, refusal of special
 * files, a directory lock with a deadline and a write count for the process. The wrappers that
 * replace, create or remove a file move that count after the util call, whatever its result, and
 * DirLock moves it once the lock is held. Replacing a file takes no lock here: the caller holds
 * the DirLock around it.
 */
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
#include "util/dir_list.h"
#include "util/durable_file.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

constexpr int kLockWaitMs = 10000;

// Times are joined into nanoseconds, 5 s and 7 ns giving 5000000007; the cast makes the product 64
// bits wide. The ctime also catches an edit that keeps the size and puts the mtime back.
FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

std::string DirName(const std::string& path) { return util::DirName(path); }

Status StampFile(const std::string& path, FileStamp* stamp, bool* exists) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent on the path is a plain file, so nothing can exist there either.
    // *stamp is left as it was.
    if (errno == ENOENT || errno == ENOTDIR) {
      *exists = false;
      return Status();
    }
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot stat %s", path.c_str());
  }
  *exists = true;
  *stamp = StampOf(st);
  return Status();
}

namespace {

// ReadWholeFile with a missing file left to the caller: *missing true.
Status ReadRegularFile(const std::string& path, std::string* content, FileStamp* stamp,
                       bool* missing) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it has no effect
  // on a regular file's reads).
  util::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // ReadWholeFile passes a null `missing`, which makes an absent file an ordinary error.
    if (missing != nullptr && (errno == ENOENT || errno == ENOTDIR)) {
      *missing = true;
      return Status();
    }
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot open %s", path.c_str());
  }
  struct stat st;
  // Asks the descriptor, not the path, so the stamp belongs to the file being read even if another
  // is renamed over it. It is taken before the read: after an edit in the middle, a later stamp
  // differs and the content is not mistaken for current.
  if (fstat(fd.get(), &st) != 0) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot stat %s", path.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    return ORVA_ERROR(OLIBC_ERR_NOT_REGULAR, "%s is no regular file", path.c_str());
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  if (!util::ReadAll(fd.get(), &data)) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot read %s", path.c_str());
  }
  if (stamp != nullptr) *stamp = StampOf(st);
  content->swap(data);
  return Status();
}

}  // namespace

Status ReadWholeFile(const std::string& path, std::string* content, FileStamp* stamp) {
  return ReadRegularFile(path, content, stamp, nullptr);
}

// *exists is false only for a missing file. Other failures, such as a refused open, leave it true
// with *content empty, so the status has to be checked first.
Status ReadFileIfExists(const std::string& path, std::string* content, bool* exists,
                        FileStamp* stamp) {
  bool missing = false;
  content->clear();
  Status status = ReadRegularFile(path, content, stamp, &missing);
  *exists = !missing;
  return status;
}

namespace {
std::atomic<uint64_t> g_write_generation{0};
// The release here pairs with the acquire in WriteGeneration: a reader that sees the new count
// also sees what this thread stored before it.
void NoteWrite() { g_write_generation.fetch_add(1, std::memory_order_release); }
}  // namespace

uint64_t WriteGeneration() { return g_write_generation.load(std::memory_order_acquire); }

Status DirLock::Acquire(const std::string& dir) {
  // flock belongs to the open file description, and each Acquire opens its own, so threads of one
  // process exclude each other too. For the same reason a thread that locks a directory it already
  // holds waits out the deadline and fails.
  util::ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot open %s", dir.c_str());
  // Polling with a deadline instead of blocking: a writer stuck forever
  // must not hang every caller with it.
  for (int waited_ms = 0;; waited_ms += 2) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return ORVA_ERRNO(OLIBC_ERR_LOCK, errno, "cannot lock %s", dir.c_str());
    }
    // Counts the nominal pauses, not the clock: 5000 pauses of 2 ms reach the limit of 10000, so
    // the real wait can differ somewhat.
    if (waited_ms >= kLockWaitMs) {
      return ORVA_ERROR(OLIBC_ERR_LOCK, "%s stayed locked for %d ms", dir.c_str(), kLockWaitMs);
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Kept only once locked; on the failures above the local descriptor closes and fd_ stays
  // unchanged.
  fd_ = std::move(fd);
  NoteWrite();  // what the previous holder wrote must be seen
  return Status();
}

Status ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                             const TempFileCheck& check) {
  Status refused;  // the check's own failure, logged where it was decided
  util::TempFileCheck util_check;
  if (check) {
    // util's check can only say yes or no, so the full Status is kept in `refused` for the return
    // below.
    util_check = [&check, &refused](const std::string& temp_path) {
      refused = check(temp_path);
      return refused.ok();
    };
  }
  const int result = util::ReplaceFileAtomically(path, content, new_mode, util_check);
  // Counted on failure as well, since syncing the directory can fail after the rename has already
  // put the new file in place.
  NoteWrite();
  if (!refused.ok()) return refused;
  // util returns a negative errno, so -ENOSPC becomes ENOSPC again for the message.
  if (result < 0) return ORVA_ERRNO(OLIBC_ERR_IO, -result, "cannot replace %s", path.c_str());
  return Status();
}

Status ResolveWriteTarget(const std::string& path, std::string* target) {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and hide that there is one.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot stat %s", path.c_str());
    *target = path;
    return Status();
  }
  if (!S_ISLNK(st.st_mode)) {
    *target = path;
    return Status();
  }
  char resolved[PATH_MAX];
  // realpath follows a whole chain of links and fails on a dangling one. The stat then refills
  // `st`, which still described the link, for the check of the type.
  if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot follow the link %s", path.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    return ORVA_ERROR(OLIBC_ERR_IO, "the link %s names no regular file", path.c_str());
  }
  *target = resolved;
  return Status();
}

Status RemoveFileDurably(const std::string& path) {
  const int result = util::RemoveFileDurably(path);
  NoteWrite();
  if (result < 0) return ORVA_ERRNO(OLIBC_ERR_IO, -result, "cannot remove %s", path.c_str());
  return Status();
}

Status CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode) {
  const int result = util::CreateFileIfMissing(path, content, mode);
  // Moves the count even when the file already existed; that costs readers no more than another
  // look.
  NoteWrite();
  if (result < 0) return ORVA_ERRNO(OLIBC_ERR_IO, -result, "cannot create %s", path.c_str());
  return Status();
}

Status MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "no directory to make");
  const bool made = util::MakeDirectories(dir, mode);
  // This util call reports through errno, so it is saved before anything else can change it.
  const int error = errno;
  NoteWrite();
  if (!made) return ORVA_ERRNO(OLIBC_ERR_IO, error, "cannot make the directory %s", dir.c_str());
  return Status();
}

// Must not be called with the DirLock of `dir` held: it would wait for that lock until the
// deadline and then remove nothing.
void RemoveStrayTempFiles(const std::string& dir) {
  // Under the writers' lock, so that a write in progress keeps its file.
  DirLock lock;
  if (!lock.Acquire(dir).ok()) return;  // best effort: the next start cleans up
  std::vector<std::string> names;
  if (util::ListDirectory(dir, &names) < 0) return;
  for (const std::string& name : names) {
    if (util::IsTempFileName(name)) unlink((dir + "/" + name).c_str());
  }
}

// Takes no DirLock, unlike RemoveStrayTempFiles, as a caller already holding it would wait on
// itself.
void RemoveStrayTempFilesOf(const std::string& path) { util::RemoveStrayTempFilesOf(path); }

}  // namespace orva
