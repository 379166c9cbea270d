// A file descriptor owned by one scope: closed when the owner goes away.
// Not thread-safe; move it to hand it over.
#ifndef ORVA_UTIL_SCOPED_FD_H_
#define ORVA_UTIL_SCOPED_FD_H_

#include <unistd.h>

namespace orva::util {

class ScopedFd {
 public:
  ScopedFd() = default;
  // Takes ownership of `fd` (may be -1: owns nothing).
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing; the caller closes the result.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor owned so far and owns `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace orva::util

#endif  // ORVA_UTIL_SCOPED_FD_H_
