// Which system groups give the host's roles, as the options name them.
#ifndef ORVA_HOST_ROLE_GROUPS_H_
#define ORVA_HOST_ROLE_GROUPS_H_

#include <string>

namespace orva_host {

// The two groups that give a role (see account_roles.h); a user in both is
// an administrator.
struct RoleGroups {
  std::string administrators = "orva-admin";
  std::string viewers = "orva-viewer";
};

}  // namespace orva_host

#endif  // ORVA_HOST_ROLE_GROUPS_H_
