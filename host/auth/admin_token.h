// The administrator's bearer token: 256 random bits, as 64 hex digits, kept
// in a file of mode 0600 inside a directory of mode 0700.
#ifndef ORVA_HOST_ADMIN_TOKEN_H_
#define ORVA_HOST_ADMIN_TOKEN_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace orva_host {

constexpr size_t kAdminTokenHexLength = 64;

// Reads the token from `path`, or, when the file does not exist, creates it
// (O_EXCL, mode 0600; missing parent directories made with mode 0700) with a
// new random token. `*created` tells which happened. Refuses (false, with a
// reason in `*error` that never holds the token) a file that is not a
// regular file owned by this user, is readable or writable by group or
// others, or does not hold exactly one 64-hex-digit token. The host keeps
// its other 256-bit secrets (the metrics token, the device cookies' key)
// the same way.
bool LoadOrCreateAdminToken(const std::string& path, std::string* token, bool* created,
                            std::string* error);

// The token in force, following its file: an administrator who writes a new
// token into the file (replacing it, or editing it in place) makes the new
// one work and the old one stop, without a restart. A file that turns
// unreadable or invalid keeps the last good token in force (logged).
//
// Thread-safe; Matches() takes no lock.
class AdminTokenSource {
 public:
  // `token` as loaded from `path`; an empty `path` never reloads.
  AdminTokenSource(std::string path, std::string token);
  AdminTokenSource(const AdminTokenSource&) = delete;
  AdminTokenSource& operator=(const AdminTokenSource&) = delete;

  // True when `candidate` is the token in force; constant time.
  bool Matches(std::string_view candidate) const;
  // Re-reads the file when it changed (its inode, size or times), or in any
  // case with `even_if_unchanged` (two edits in one clock tick look alike);
  // true when the token in force changed.
  bool Reload(bool even_if_unchanged);
  // Counts the tokens put in force, from 0 for the first: sessions made
  // with an earlier token end. Takes no lock.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
  };
  static bool StampOf(const std::string& path, Stamp* stamp);
  static bool Same(const Stamp& a, const Stamp& b);

  const std::string path_;
  std::mutex mutex_;
  Stamp stamp_;
  // Every token loaded, the last one in force. Earlier ones are kept (64
  // bytes each) so that a reader of `current_` never sees freed memory.
  std::deque<std::string> tokens_;
  std::atomic<const std::string*> current_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace orva_host

#endif  // ORVA_HOST_ADMIN_TOKEN_H_
