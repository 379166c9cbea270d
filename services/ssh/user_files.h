// Files under a system user's home, read and written the way sshd's
// StrictModes wants them and so that the user cannot redirect a write: every
// step below the home is opened with O_NOFOLLOW relative to the one before,
// and the work runs on a thread of its own whose file-system identity
// (setfsuid/setfsgid, no supplementary groups) is the user's. Credentials
// are per thread in the kernel, so the process's other threads keep theirs;
// the thread ends with the call.
#ifndef ORVA_SERVICES_SSH_USER_FILES_H_
#define ORVA_SERVICES_SSH_USER_FILES_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace orva {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // absolute
};

// The system account `name` (OLIBC_ERR_NO_SUCH_USER when none, or without
// an absolute home).
bool LookupAccount(const char* name, Account* out);

// Reads `relative` (a path under the home, e.g. ".ssh/authorized_keys")
// into *text; a missing file or directory reads as "" with *exists false.
// OLIBC_ERR_UNSAFE_PATH when the home or a directory below it is not the
// user's or is writable by others, or a step is a symbolic link or not of
// its kind.
bool ReadUserFile(const Account& account, const std::string& relative, std::string* text,
                  bool* exists);

// Replaces `relative` with what `edit` makes of its current text (""
// when missing): refused as ReadUserFile, with nothing written; `edit`
// returning false (its last error raised) writes nothing either.
// Missing directories are made (0700); the directories get 0700 and the
// file 0600, written to a temporary file beside it, synced, renamed over
// it, the directory synced.
bool EditUserFile(const Account& account, const std::string& relative,
                  const std::function<bool(const std::string& old_text, std::string* new_text)>& edit);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_USER_FILES_H_
