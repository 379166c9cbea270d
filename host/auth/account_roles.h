// What a system user may do, from the groups the user belongs to.
#ifndef ORVA_HOST_ACCOUNT_ROLES_H_
#define ORVA_HOST_ACCOUNT_ROLES_H_

#include <string>

#include "host/config/role_groups.h"

namespace orva_host {

enum class Role {
  kNone,           // may not log in
  kViewer,         // may call "get" and "list" only
  kAdministrator,  // may call every method
};

// "administrator", "viewer" or "none", as the page shows it.
const char* RoleName(Role role);

// The role of system user `user` from its primary and supplementary groups,
// as the system's user and group databases tell now. kNone for an unknown
// user; a group that does not exist gives its role to nobody. Thread-safe;
// may block on a directory service.
Role RoleOfUser(const std::string& user, const RoleGroups& groups);

// Whether `user` is a user of the system's user database. Thread-safe; may
// block on a directory service.
bool IsSystemUser(const std::string& user);

}  // namespace orva_host

#endif  // ORVA_HOST_ACCOUNT_ROLES_H_
