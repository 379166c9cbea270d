#include "services/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/orva_services.h"
#include "services/last_error.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

// Temporary files are ".<name>.tmp.XXXXXX" beside their target, so that a
// leftover is recognisable and never mistaken for a configuration file.
constexpr char kTempInfix[] = ".tmp.";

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

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncDirectory(const std::string& dir) {
  util::ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

// Creates and fills a synced temporary file beside `path`; *temp_path names it.
bool WriteTempFile(const std::string& path, const std::string& content, util::ScopedFd* fd_out,
                   std::string* temp_path) {
  std::string templ = DirName(path) + "/." + BaseName(path) + kTempInfix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  util::ScopedFd fd(mkostemp(buf.data(), O_CLOEXEC));
  if (!fd.valid()) return ORVA_FAIL(OLIBC_ERR_IO);
  *temp_path = buf.data();
  if (!util::WriteAll(fd.get(), content) || fsync(fd.get()) != 0) {
    unlink(temp_path->c_str());
    return ORVA_FAIL(OLIBC_ERR_IO);
  }
  *fd_out = std::move(fd);
  return true;
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  return true;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                           const TempFileCheck& check) {
  struct stat old_st;
  bool have_old = stat(path.c_str(), &old_st) == 0;
  if (!have_old && errno != ENOENT) return ORVA_FAIL(OLIBC_ERR_IO);
  if (have_old && !S_ISREG(old_st.st_mode)) return ORVA_FAIL(OLIBC_ERR_IO);

  util::ScopedFd fd;
  std::string temp_path;
  if (!WriteTempFile(path, content, &fd, &temp_path)) return false;
  auto abandon = [&](bool raise) {
    fd.Reset();
    unlink(temp_path.c_str());
    return raise ? ORVA_FAIL(OLIBC_ERR_IO) : false;
  };
  mode_t mode = have_old ? (old_st.st_mode & 07777) : new_mode;
  if (fchmod(fd.get(), mode) != 0) return abandon(true);
  if (have_old) {
    struct stat tmp_st;
    if (fstat(fd.get(), &tmp_st) != 0) return abandon(true);
    if ((tmp_st.st_uid != old_st.st_uid || tmp_st.st_gid != old_st.st_gid) &&
        fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0) {
      return abandon(true);
    }
  }
  if (check && !check(temp_path)) return abandon(false);
  if (rename(temp_path.c_str(), path.c_str()) != 0) return abandon(true);
  fd.Reset();
  if (!SyncDirectory(DirName(path))) return ORVA_FAIL(OLIBC_ERR_IO);
  return true;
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
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    return ORVA_FAIL(OLIBC_ERR_IO);
  }
  if (!SyncDirectory(DirName(path))) return ORVA_FAIL(OLIBC_ERR_IO);
  return true;
}

bool CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode) {
  if (access(path.c_str(), F_OK) == 0) return true;
  util::ScopedFd fd;
  std::string temp_path;
  if (!WriteTempFile(path, content, &fd, &temp_path)) return false;
  bool ok = fchmod(fd.get(), mode) == 0;
  fd.Reset();
  // link(2) fails with EEXIST instead of replacing: a file created meanwhile
  // by someone else wins and is kept.
  if (ok && link(temp_path.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(temp_path.c_str());
  if (!ok) return ORVA_FAIL(OLIBC_ERR_IO);
  if (!SyncDirectory(DirName(path))) return ORVA_FAIL(OLIBC_ERR_IO);
  return true;
}

bool MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ORVA_FAIL(OLIBC_ERR_INVALID_ARGUMENT);
  if (!util::MakeDirectories(dir, mode)) return ORVA_FAIL(OLIBC_ERR_IO);
  return true;
}

void RemoveStrayTempFiles(const std::string& dir) {
  // Under the writers' lock, so that a write in progress keeps its file.
  DirLock lock;
  if (!lock.Acquire(dir)) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stray;
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    const char* infix = strstr(name, kTempInfix);
    // ".<target>.tmp.XXXXXX": hidden, a target name, then the mkstemp suffix.
    if (name[0] == '.' && infix != nullptr && infix > name + 1 &&
        strlen(infix) == sizeof(kTempInfix) - 1 + 6) {
      stray.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  for (const std::string& path : stray) unlink(path.c_str());
}

void RemoveStrayTempFilesOf(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = "." + BaseName(path) + kTempInfix;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stray;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      stray.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  for (const std::string& stray_path : stray) unlink(stray_path.c_str());
}

}  // namespace orva
