/*
 * Locks the root through a descriptor of the directory itself and hands it over only on success,
 * so a failure leaves *held as it was.
 */
#include "host/config/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace orva_host {

bool LockRoot(const std::string& root, orva::util::ScopedFd* held, std::string* error) {
  // O_CLOEXEC keeps a program started by the host from inheriting the descriptor and holding the
  // lock after the host is gone.
  orva::util::ScopedFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = "cannot open platform root " + root + ": " + std::strerror(errno);
    return false;
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *error = errno == EWOULDBLOCK
                 ? "another host is already serving the platform root " + root
                 : "cannot lock platform root " + root + ": " + std::strerror(errno);
    return false;
  }
  *held = std::move(fd);
  return true;
}

}  // namespace orva_host
