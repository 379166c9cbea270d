// One host per platform root: two hosts on one root would each serialise
// their own writers only, and lose each other's changes.
#ifndef ORVA_HOST_ROOT_LOCK_H_
#define ORVA_HOST_ROOT_LOCK_H_

#include <string>

#include "util/scoped_fd.h"

namespace orva_host {

// Takes an exclusive flock(2) on the directory `root` without waiting and
// keeps it in `*held` (released when it is closed, also when the process
// dies). False with `*error` saying why: another process holds it, or the
// directory cannot be opened. The platform never flocks the root directory
// itself, only directories beneath it.
bool LockRoot(const std::string& root, orva::util::ScopedFd* held, std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_ROOT_LOCK_H_
