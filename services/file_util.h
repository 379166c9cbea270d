// File primitives of the platform: whole-file reads, change stamps,
// directory locks and atomic replacement. A failure is logged here, with
// the path and the errno's text, and returned as a Status.
#ifndef ORVA_SERVICES_FILE_UTIL_H_
#define ORVA_SERVICES_FILE_UTIL_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "services/status.h"
#include "util/scoped_fd.h"

namespace orva {

// Identifies one version of a file: any write through this library gives a
// new inode, and an edit in place changes the size or the times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// Stamps `path`. A missing file is not an error: *exists is set to false.
// Other failures are OLIBC_ERR_IO.
Status StampFile(const std::string& path, FileStamp* stamp, bool* exists);

// Reads the whole regular file `path` into *content (OLIBC_ERR_IO on failure,
// also when it is missing).
// Never waits on a special file: a FIFO, device or directory in its place is
// refused at once with OLIBC_ERR_NOT_REGULAR.
// When `stamp` is given it receives the stamp of the file descriptor read.
Status ReadWholeFile(const std::string& path, std::string* content, FileStamp* stamp = nullptr);

// ReadWholeFile, where a missing file (or a missing directory on its path)
// is no failure and logs nothing: *exists is then false and *content empty.
Status ReadFileIfExists(const std::string& path, std::string* content, bool* exists,
                        FileStamp* stamp = nullptr);

// An exclusive flock(2) on a directory, serialising writers of the files in
// it across threads and processes. Released on destruction.
class DirLock {
 public:
  DirLock() = default;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Waits up to a few seconds for the lock; OLIBC_ERR_IO when the directory
  // cannot be opened, OLIBC_ERR_LOCK when the wait times out.
  Status Acquire(const std::string& dir);

 private:
  util::ScopedFd fd_;  // closing it releases the lock
};

// Called with the path of the fully written and synced temporary file before
// it replaces the target; a failure abandons the write and is the write's.
using TempFileCheck = std::function<Status(const std::string& temp_path)>;

// Replaces `path` with `content` so that a crash at any instant leaves the
// old or the new file: a temporary file in the same directory, with the
// mode and owner of the existing file (or `new_mode`), written, fsynced,
// optionally checked, renamed over the target, then the directory fsynced.
// The caller serialises writers (DirLock on the directory).
Status ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                             const TempFileCheck& check = nullptr);

// The file that a write of `path` replaces, into *target: `path` itself
// when it is no symbolic link (also when nothing is there yet: the write
// creates it), else the final target of the link, so that the link stays.
// OLIBC_ERR_IO when the link dangles or what it names is not a regular
// file: a write never puts a file in place of a link.
Status ResolveWriteTarget(const std::string& path, std::string* target);

// Removes `path` (success also when it does not exist) and syncs its
// directory, so that the removal survives a crash.
Status RemoveFileDurably(const std::string& path);

// Creates `path` with `content` unless it already exists (then succeeds and
// leaves it alone); never exposes a partly written file.
Status CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode);

// Creates `dir` and its missing parents.
Status MakeDirectories(const std::string& dir, mode_t mode);

// Removes the temporary files that an interrupted ReplaceFileAtomically or
// CreateFileIfMissing left in `dir`. Best effort.
void RemoveStrayTempFiles(const std::string& dir);

// Removes the temporary files that an interrupted ReplaceFileAtomically of
// `path` left beside it, and no others. The caller holds the lock that its
// writers take. Best effort.
void RemoveStrayTempFilesOf(const std::string& path);

// A count this process's writers move on every write and lock through this
// file (and on a DirLock taken, after which another writer's changes are
// in place): a reader that remembers files looks for changes again only
// when it moved, or at the start of a call.
uint64_t WriteGeneration();

// "dir/name" -> "dir"; "name" -> ".".
std::string DirName(const std::string& path);

}  // namespace orva

#endif  // ORVA_SERVICES_FILE_UTIL_H_
