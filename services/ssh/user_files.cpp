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

constexpr size_t kMaxUserFile = 1 << 20;
constexpr char kTempPrefix[] = ".orva-new-";

// What the work thread's last error was, for the calling thread.
struct Outcome {
  bool ok = false;
  int32_t code = OLIBC_ERR_NONE;
  const char* file = "";  // a source file's name: valid for the process
  int line = 0;
};

// Runs `work` on a new thread with `account`'s file-system identity.
bool AsUser(const Account& account, const std::function<bool()>& work) {
  Outcome outcome;
  std::thread thread([&] {
    // Raw system calls: glibc's setgroups would change every thread of the
    // process. setfsuid/setfsgid are per thread by nature.
    const bool dropped = syscall(SYS_setgroups, 0, nullptr) == 0 || geteuid() != 0;
    setfsgid(account.gid);
    setfsuid(account.uid);
    // Each returns the identity in force; asking with an invalid id
    // changes nothing.
    const bool became = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == account.uid &&
                        static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == account.gid;
    // Without CAP_SETUID the identity stays the host's: nothing is done in
    // the user's name then.
    outcome.ok = dropped && became ? work() : ORVA_FAIL(OLIBC_ERR_IO);
    if (!outcome.ok) {
      outcome.code = OLIBCErrGet();
      outcome.file = OLIBCErrorGetFile();
      outcome.line = OLIBCErrorGetLine();
    }
  });
  thread.join();
  return outcome.ok ? true : RaiseError(outcome.code, outcome.file, outcome.line);
}

// Whether `fd` is of the user, writable by nobody else, and of type `type`.
bool Safe(int fd, const Account& account, mode_t type) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ORVA_FAIL(OLIBC_ERR_IO);
  if ((st.st_mode & S_IFMT) != type || st.st_uid != account.uid || (st.st_mode & 022) != 0) {
    return ORVA_FAIL(OLIBC_ERR_UNSAFE_PATH);
  }
  return true;
}

// The path's steps below the home.
std::vector<std::string> Steps(const std::string& relative) { return SplitList(relative, '/'); }

bool ValidRelative(const std::string& relative) {
  const std::vector<std::string> steps = Steps(relative);
  if (steps.empty() || relative[0] == '/') return false;
  for (const std::string& s : steps) {
    if (s == "." || s == "..") return false;
  }
  return true;
}

// Opens the directory that holds `relative`'s file, step by step from the
// home; *missing when a step does not exist (and `create` is false).
bool OpenParent(const Account& account, const std::string& relative, bool create,
                util::ScopedFd* out, bool* missing) {
  *missing = false;
  if (!ValidRelative(relative)) return ORVA_FAIL(OLIBC_ERR_NOT_IN_HOME);
  // The home itself is where the administrator's account database says.
  util::ScopedFd dir(open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return ORVA_FAIL(errno == ENOENT ? OLIBC_ERR_IO : OLIBC_ERR_UNSAFE_PATH);
  if (!Safe(dir.get(), account, S_IFDIR)) return false;
  const std::vector<std::string> steps = Steps(relative);
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const char* step = steps[i].c_str();
    int fd = openat(dir.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) {
        *missing = true;
        return true;
      }
      if (mkdirat(dir.get(), step, 0700) != 0 && errno != EEXIST) return ORVA_FAIL(OLIBC_ERR_IO);
      fd = openat(dir.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return ORVA_FAIL(errno == ELOOP || errno == ENOTDIR ? OLIBC_ERR_UNSAFE_PATH : OLIBC_ERR_IO);
    util::ScopedFd next(fd);
    if (!Safe(next.get(), account, S_IFDIR)) return false;
    if (create && fchmod(next.get(), 0700) != 0) return ORVA_FAIL(OLIBC_ERR_IO);
    dir = std::move(next);
  }
  *out = std::move(dir);
  return true;
}

bool ReadAt(int dir, const std::string& name, const Account& account, std::string* text, bool* exists) {
  *exists = false;
  text->clear();
  util::ScopedFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return true;
    return ORVA_FAIL(errno == ELOOP ? OLIBC_ERR_UNSAFE_PATH : OLIBC_ERR_IO);
  }
  if (!Safe(fd.get(), account, S_IFREG)) return false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ORVA_FAIL(OLIBC_ERR_IO);
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kMaxUserFile) return ORVA_FAIL(OLIBC_ERR_PARSE);
  }
  *exists = true;
  return true;
}

bool WriteAt(int dir, const std::string& name, const std::string& text) {
  std::random_device random;
  const std::string temp = kTempPrefix + std::to_string(random()) + "-" + name;
  util::ScopedFd fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return ORVA_FAIL(OLIBC_ERR_IO);
  size_t done = 0;
  bool ok = fchmod(fd.get(), 0600) == 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd.get()) == 0 && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    unlinkat(dir, temp.c_str(), 0);
    return ORVA_FAIL(OLIBC_ERR_IO);
  }
  return fsync(dir) == 0 ? true : ORVA_FAIL(OLIBC_ERR_IO);
}

}  // namespace

bool LookupAccount(const char* name, Account* out) {
  if (name == nullptr || name[0] == '\0') return ORVA_FAIL(OLIBC_ERR_NO_SUCH_USER);
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return ORVA_FAIL(OLIBC_ERR_NO_SUCH_USER);
  }
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir;
  return true;
}

bool ReadUserFile(const Account& account, const std::string& relative, std::string* text,
                  bool* exists) {
  return AsUser(account, [&] {
    util::ScopedFd dir;
    bool missing = false;
    if (!OpenParent(account, relative, false, &dir, &missing)) return false;
    if (missing) {
      *exists = false;
      text->clear();
      return true;
    }
    return ReadAt(dir.get(), Steps(relative).back(), account, text, exists);
  });
}

bool EditUserFile(const Account& account, const std::string& relative,
                  const std::function<bool(const std::string& old_text, std::string* new_text)>& edit) {
  return AsUser(account, [&] {
    util::ScopedFd dir;
    bool missing = false;
    std::string old_text, new_text;
    bool exists = false;
    const std::string name = Steps(relative).back();
    // Everything is checked before the first directory is made.
    if (!OpenParent(account, relative, false, &dir, &missing) ||
        (!missing && !ReadAt(dir.get(), name, account, &old_text, &exists)) ||
        !edit(old_text, &new_text)) {
      return false;
    }
    if (exists && new_text == old_text) return true;
    return OpenParent(account, relative, true, &dir, &missing) && WriteAt(dir.get(), name, new_text);
  });
}

}  // namespace orva
