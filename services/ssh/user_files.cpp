/*
 * Reads and replaces files below a user's home with that user's file-system rights. LookupAccount
 * fills the Account; ReadUserFile and EditUserFile then pass their work to AsUser, where
 * OpenParent walks from the home to the file's directory and ReadAt or WriteAt works relative to
 * the descriptor it ends with. Steps are checked on the open descriptor, so renaming a path
 * component afterwards does not redirect the work. Failures leave the thread as a Status, which
 * RaiseOnFailure handles on the caller's thread.
 */
#include "services/ssh/user_files.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include "platform/orva_services.h"
#include "platform/orva_ssh.h"
#include "services/last_error.h"
#include "services/text_lines.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

// 1048576 bytes: a file of exactly this size is read, one byte more is refused.
constexpr size_t kMaxUserFile = 1 << 20;
constexpr char kTempPrefix[] = ".orva-new-";

// Runs `work` on a new thread with `account`'s file-system identity; its
// Status. What code that still raises the last error raises there is kept
// in the thread's own RaisedFailure scope and comes back in the Status.
Status AsUser(const Account& account, const std::function<Status(const RaisedFailure&)>& work) {
  Status outcome;
  std::thread thread([&] {
    RaisedFailure raised;
    // Raw system calls: glibc's setgroups would change every thread of the
    // process. setfsuid/setfsgid are per thread by nature.
    const bool dropped = syscall(SYS_setgroups, 0, nullptr) == 0 || geteuid() != 0;
    // Saved at once, as the calls below may change errno. A host that is not root passes this step
    // even when setgroups fails; the identity check then decides.
    const int setgroups_error = errno;
    setfsgid(account.gid);
    // On Linux, moving the file-system uid from 0 to another also takes capabilities such as
    // CAP_DAC_OVERRIDE out of this thread's effective set, so permission checks apply as they do
    // for the user.
    setfsuid(account.uid);
    // Each returns the identity in force; asking with an invalid id
    // changes nothing.
    const bool became = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == account.uid &&
                        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == account.gid;
    // Without CAP_SETUID the identity stays the host's: nothing is done in
    // the user's name then.
    if (!dropped) {
      outcome = ORVA_ERRNO(OLIBC_ERR_IO, setgroups_error, "cannot drop the groups for %s",
                           account.name.c_str());
    } else if (!became) {
      outcome = ORVA_ERRNO(OLIBC_ERR_IO, EPERM, "cannot take the file-system identity of %s",
                           account.name.c_str());
    } else {
      outcome = work(raised);
    }
  });
  // The thread uses `outcome` and the caller's arguments by reference, so they must outlive it.
  // The taken identity ends with the thread; the caller's own never changes.
  thread.join();
  return outcome;
}

// Whether `fd` (`path`, for the log) is of the user, writable by nobody
// else, and of type `type`.
Status Safe(int fd, const std::string& path, const Account& account, mode_t type) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot stat %s", path.c_str());
  if ((st.st_mode & S_IFMT) != type) {
    return ORVA_ERROR(OLIBC_ERR_UNSAFE_PATH, "%s is not of its kind", path.c_str());
  }
  // 022 is the write bit of group and others: mode 0755 passes (0755 & 022 is 0), 0775 fails (020
  // remains). Being readable by others is no obstacle.
  if (st.st_uid != account.uid || (st.st_mode & 022) != 0) {
    return ORVA_ERROR(OLIBC_ERR_UNSAFE_PATH, "%s is not %s's alone", path.c_str(),
                      account.name.c_str());
  }
  return Status();
}

// The path's steps below the home.
std::vector<std::string> Steps(const std::string& relative) { return SplitList(relative, '/'); }

bool ValidRelative(const std::string& relative) {
  const std::vector<std::string> steps = Steps(relative);
  if (steps.empty() || relative[0] == '/') return false;
  for (const std::string& s : steps) {
    // O_NOFOLLOW stops links but not "..", which would climb out of the home, so such steps are
    // refused by name.
    if (s == "." || s == "..") return false;
  }
  return true;
}

// The failure of opening `path`, a step that must be no link.
Status StepFailure(int error, const std::string& path) {
  // O_NOFOLLOW reports a link as ELOOP, but together with O_DIRECTORY Linux answers ENOTDIR, so
  // both count as an unsafe path.
  if (error == ELOOP || error == ENOTDIR) {
    return ORVA_ERRNO(OLIBC_ERR_UNSAFE_PATH, error, "%s is a link or not of its kind",
                      path.c_str());
  }
  return ORVA_ERRNO(OLIBC_ERR_IO, error, "cannot open %s", path.c_str());
}

// Opens the directory that holds `relative`'s file, step by step from the
// home; *missing when a step does not exist (and `create` is false).
Status OpenParent(const Account& account, const std::string& relative, bool create,
                  util::ScopedFd* out, bool* missing) {
  *missing = false;
  if (!ValidRelative(relative)) {
    return ORVA_ERROR(OLIBC_ERR_NOT_IN_HOME, "%s is no path inside a home", relative.c_str());
  }
  // The home itself is where the administrator's account database says.
  util::ScopedFd dir(open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return ORVA_ERRNO(errno == ENOENT ? OLIBC_ERR_IO : OLIBC_ERR_UNSAFE_PATH, errno,
                      "cannot open the home %s", account.home.c_str());
  }
  ORVA_RETURN_IF_ERROR(Safe(dir.get(), account.home, account, S_IFDIR));
  const std::vector<std::string> steps = Steps(relative);
  std::string path = account.home;
  // Stops before the last step, the file's own name: for ".ssh/authorized_keys" only ".ssh" is
  // opened. A path of one step yields the home itself, whose mode is never changed.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const char* step = steps[i].c_str();
    path += "/" + steps[i];
    int fd = openat(dir.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) {
        *missing = true;
        return Status();
      }
      // EEXIST is accepted because another process may have made the directory since the openat
      // above; the second openat and Safe judge whatever is there now.
      if (mkdirat(dir.get(), step, 0700) != 0 && errno != EEXIST) {
        return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot make %s", path.c_str());
      }
      fd = openat(dir.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return StepFailure(errno, path);
    util::ScopedFd next(fd);
    ORVA_RETURN_IF_ERROR(Safe(next.get(), path, account, S_IFDIR));
    // Applies to directories that already existed too: with `create`, a 0755 step below the home
    // becomes 0700.
    if (create && fchmod(next.get(), 0700) != 0) {
      return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot make %s private", path.c_str());
    }
    dir = std::move(next);
  }
  *out = std::move(dir);
  return Status();
}

// `dir` must be the directory holding `path`: only the last component is opened, the rest serves
// messages. A file that does not exist is a success with empty text and *exists false.
Status ReadAt(int dir, const std::string& path, const Account& account, std::string* text,
              bool* exists) {
  *exists = false;
  text->clear();
  const std::string name = path.substr(path.rfind('/') + 1);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way it opens and Safe refuses
  // it as no regular file.
  util::ScopedFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Status();
    return StepFailure(errno, path);
  }
  ORVA_RETURN_IF_ERROR(Safe(fd.get(), path, account, S_IFREG));
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot read %s", path.c_str());
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kMaxUserFile) {
      return ORVA_ERROR(OLIBC_ERR_PARSE, "%s is larger than %zu bytes", path.c_str(), kMaxUserFile);
    }
  }
  *exists = true;
  return Status();
}

// Writes a new file in the same directory and renames it over the old one, so a reader finds
// either the whole old text or the whole new one.
Status WriteAt(int dir, const std::string& path, const std::string& text) {
  const std::string name = path.substr(path.rfind('/') + 1);
  std::random_device random;
  const std::string temp = kTempPrefix + std::to_string(random()) + "-" + name;
  util::ScopedFd fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot create a file beside %s", path.c_str());
  }
  size_t done = 0;
  // Sets the mode whatever the umask. The old file's mode is not carried over: 0644 becomes 0600.
  bool ok = fchmod(fd.get(), 0600) == 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes on from where it stopped; a write of 0 bytes ends the loop as a failure
    // instead of repeating forever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, or a crash could leave the final name on a file without
  // its content.
  ok = ok && fsync(fd.get()) == 0 && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    unlinkat(dir, temp.c_str(), 0);
    return ORVA_ERRNO(OLIBC_ERR_IO, error, "cannot replace %s", path.c_str());
  }
  // Makes the rename itself durable. A failure here is reported although the new text is already
  // in place.
  if (fsync(dir) != 0)
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot sync beside %s", path.c_str());
  return Status();
}

}  // namespace

bool LookupAccount(const char* name, Account* out) {
  if (name == nullptr || name[0] == '\0') {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_NO_SUCH_USER, "no account name given"));
  }
  // Holds the strings `pw` points to, so they are copied to *out before it goes. An entry too big
  // for it makes getpwnam_r return ERANGE, handled as a failed lookup.
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  const int error = getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found);
  if (error != 0) {
    return RaiseOnFailure(
        ORVA_ERRNO(OLIBC_ERR_NO_SUCH_USER, error, "cannot look up the account %s", name));
  }
  // getpwnam_r returns 0 with a null result for an unknown name. A home that is not an absolute
  // path counts as none.
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return RaiseOnFailure(ORVA_ERROR(
        OLIBC_ERR_NO_SUCH_USER, found == nullptr ? "no account %s" : "the account %s has no home",
        name));
  }
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir;
  return true;
}

bool ReadUserFile(const Account& account, const std::string& relative, std::string* text,
                  bool* exists) {
  return RaiseOnFailure(AsUser(account, [&](const RaisedFailure&) {
    util::ScopedFd dir;
    bool missing = false;
    ORVA_RETURN_IF_ERROR(OpenParent(account, relative, false, &dir, &missing));
    // A missing directory is answered like a missing file: success, no text, *exists false.
    if (missing) {
      *exists = false;
      text->clear();
      return Status();
    }
    return ReadAt(dir.get(), account.home + "/" + relative, account, text, exists);
  }));
}

bool EditUserFile(const Account& account, const std::string& relative,
                  const std::function<bool(const std::string& old_text, std::string* new_text)>& edit) {
  return RaiseOnFailure(AsUser(account, [&](const RaisedFailure& raised) {
    util::ScopedFd dir;
    bool missing = false;
    std::string old_text, new_text;
    bool exists = false;
    const std::string path = account.home + "/" + relative;
    // Everything is checked before the first directory is made.
    ORVA_RETURN_IF_ERROR(OpenParent(account, relative, false, &dir, &missing));
    if (!missing) ORVA_RETURN_IF_ERROR(ReadAt(dir.get(), path, account, &old_text, &exists));
    // `edit` runs on the AsUser thread with the user's file access, and gets empty text when there
    // is no file. When it fails, no directory or file has been touched.
    ORVA_RETURN_IF_ERROR(raised.Of(edit(old_text, &new_text)));
    // Unchanged text leaves the file alone, its mode included. A missing file is still created,
    // even for empty text.
    if (exists && new_text == old_text) return Status();
    // Walks from the home again, now making what is missing, so each step is checked anew before
    // the write.
    ORVA_RETURN_IF_ERROR(OpenParent(account, relative, true, &dir, &missing));
    return WriteAt(dir.get(), path, new_text);
  }));
}

}  // namespace orva
