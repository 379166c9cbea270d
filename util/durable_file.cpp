/*
 * Writes files so that their target name only ever refers to complete content. Both writers first
 * fill and sync a temporary file in the target's directory, then give it the target's name: by
 * rename() when replacing, by link() when nothing may be replaced. Syncing the directory comes
 * last, because it makes the new name durable. The temporary names have one fixed form, by which
 * leftovers of an interrupted write are found again.
 */
#include "util/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/dir_list.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva::util {
namespace {

constexpr char kTempInfix[] = ".tmp.";
constexpr size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

// Call it straight after the failure, before another call changes errno. An errno of 0 becomes
// -EIO, so that a failure cannot pass for success.
int Errno() { return errno != 0 ? -errno : -EIO; }

// Creates and fills a synced temporary file beside `path`; *temp_path names it.
int WriteTempFile(const std::string& path, const std::string& content, ScopedFd* fd_out,
                  std::string* temp_path) {
  // It has to be in the target's own directory, since rename() and link() do not work across file
  // systems. IsTempFileName() relies on this form; change the two together.
  const std::string templ = DirName(path) + "/." + BaseName(path) + kTempInfix + "XXXXXX";
  // mkostemp() writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  ScopedFd fd(mkostemp(buf.data(), O_CLOEXEC));
  if (!fd.valid()) return Errno();
  *temp_path = buf.data();
  if (!WriteAll(fd.get(), content) || fsync(fd.get()) != 0) {
    // Taken before unlink(), which may set errno itself.
    const int error = Errno();
    unlink(temp_path->c_str());
    return error;
  }
  *fd_out = std::move(fd);
  return 0;
}

}  // namespace

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int SyncDirectory(const std::string& dir) {
  const ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) return Errno();
  return 0;
}

int ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t new_mode,
                          const TempFileCheck& check) {
  struct stat old_st;
  const bool have_old = stat(path.c_str(), &old_st) == 0;
  if (!have_old && errno != ENOENT) return Errno();
  if (have_old && !S_ISREG(old_st.st_mode)) return S_ISDIR(old_st.st_mode) ? -EISDIR : -EINVAL;

  ScopedFd fd;
  std::string temp_path;
  if (const int r = WriteTempFile(path, content, &fd, &temp_path); r < 0) return r;
  // Cleans up after a failure once the temporary file exists. In abandon(Errno()) the argument is
  // evaluated before the body runs, so closing and unlinking cannot change the reported error.
  auto abandon = [&](int error) {
    fd.Reset();
    unlink(temp_path.c_str());
    return error;
  };
  // mkostemp() creates the file with mode 0600, so the wanted mode is set explicitly; fchmod() is
  // not subject to the umask.
  const mode_t mode = have_old ? (old_st.st_mode & 07777) : new_mode;
  if (fchmod(fd.get(), mode) != 0) return abandon(Errno());
  if (have_old) {
    struct stat tmp_st;
    if (fstat(fd.get(), &tmp_st) != 0) return abandon(Errno());
    // The owner is changed only when it differs, so a process without the right to change owners
    // can still replace its own files.
    if ((tmp_st.st_uid != old_st.st_uid || tmp_st.st_gid != old_st.st_gid) &&
        fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0) {
      return abandon(Errno());
    }
  }
  if (check && !check(temp_path)) return abandon(-ECANCELED);
  if (rename(temp_path.c_str(), path.c_str()) != 0) return abandon(Errno());
  fd.Reset();
  // The rename has happened by now: an error from here means that the new content is in place but
  // may not survive a crash.
  return SyncDirectory(DirName(path));
}

int CreateFileIfMissing(const std::string& path, const std::string& content, mode_t mode,
                        bool* created) {
  if (created != nullptr) *created = false;
  struct stat st;
  // Only a shortcut that spares the temporary file; a file that appears after this check is caught
  // by link() below.
  if (lstat(path.c_str(), &st) == 0) return 0;
  if (errno != ENOENT) return Errno();
  ScopedFd fd;
  std::string temp_path;
  if (const int r = WriteTempFile(path, content, &fd, &temp_path); r < 0) return r;
  int error = fchmod(fd.get(), mode) == 0 ? 0 : Errno();
  fd.Reset();
  // link(2) fails with EEXIST instead of replacing.
  bool made = false;
  if (error == 0) {
    if (link(temp_path.c_str(), path.c_str()) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      error = Errno();
    }
  }
  // Needed on success too: after link() the file has two names, and this removes the temporary
  // one.
  unlink(temp_path.c_str());
  if (error < 0) return error;
  if (made) {
    if (const int r = SyncDirectory(DirName(path)); r < 0) return r;
  }
  if (created != nullptr) *created = made;
  return 0;
}

int RemoveFileDurably(const std::string& path) {
  // A file that was already missing changes nothing in the directory, so nothing is synced.
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : Errno();
  return SyncDirectory(DirName(path));
}

bool IsTempFileName(const std::string& name, const std::string& target) {
  const size_t infix_size = sizeof(kTempInfix) - 1;
  if (!target.empty()) {
    // For the target "conf" the prefix is ".conf.tmp.", 10 characters, so a match is exactly 16
    // long. The last six are counted, not examined.
    const std::string prefix = "." + target + kTempInfix;
    return name.size() == prefix.size() + kTempSuffixLength &&
           name.compare(0, prefix.size(), prefix) == 0;
  }
  // ".<target>.tmp.XXXXXX": hidden, a target name, then the mkostemp suffix.
  if (name.size() < 2 + infix_size + kTempSuffixLength || name[0] != '.') return false;
  // Counted from the end, as the target's length is unknown: ".conf.tmp.AbC123" has 16 characters,
  // and 16 - 6 - 5 puts the infix at 5. The minimum length checked above leaves at least one
  // character for the target's name.
  const size_t infix = name.size() - kTempSuffixLength - infix_size;
  return name.compare(infix, infix_size, kTempInfix) == 0;
}

void RemoveStrayTempFilesOf(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string target = BaseName(path);
  std::vector<std::string> names;
  // Nothing is reported, neither a failed listing nor a failed unlink().
  if (ListDirectory(dir, &names) < 0) return;
  for (const std::string& name : names) {
    if (IsTempFileName(name, target)) unlink((dir + "/" + name).c_str());
  }
}

}  // namespace orva::util
