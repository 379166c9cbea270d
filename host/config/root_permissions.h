// Who may change the platform root: only the host's own user. A root or a
// directory of it that others may write to, or that another user owns, lets
// them plant a snapshot the host would restore or a configuration it would
// load.
#ifndef ORVA_HOST_ROOT_PERMISSIONS_H_
#define ORVA_HOST_ROOT_PERMISSIONS_H_

#include <sys/types.h>

#include <string>

namespace orva_host {

// Checks `root` and those of its managed directories that exist (etc,
// etc/ssh, etc/ssh/sshd_config.d, etc/firewall, var/lib/services,
// var/lib/snapshots, var/lib/ssh, var/lib/webapi): each must be owned by
// `owner` and writable by neither its group nor others. False with *error
// naming the first path that is not, and why.
bool CheckRootPermissions(const std::string& root, uid_t owner, std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_ROOT_PERMISSIONS_H_
