// The module's table, the only names the shared library exports.
#include "platform/orva_api.h"
#include "sshpolicy/authorized_keys_handler.h"
#include "sshpolicy/host_keys_handler.h"
#include "sshpolicy/policy_handler.h"

#define ORVA_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

ORVA_MODULE_EXPORT extern const APITableEntry gTable[];
const APITableEntry gTable[] = {
    {"ORVA.Core.SSHPolicy", 1, "get", SshPolicyGet},
    {"ORVA.Core.SSHPolicy", 1, "set", SshPolicySet},
    {"ORVA.Core.SSHPolicy", 1, "list", SshPolicyList},
    {"ORVA.Core.SSHHostKeys", 1, "get", SshHostKeysGet},
    {"ORVA.Core.SSHAuthorizedKeys", 1, "list", AuthorizedKeysList},
    {"ORVA.Core.SSHAuthorizedKeys", 1, "add", AuthorizedKeysAdd},
    {"ORVA.Core.SSHAuthorizedKeys", 1, "remove", AuthorizedKeysRemove},
    {nullptr, 0, nullptr, nullptr},
};

ORVA_MODULE_EXPORT const APITableEntry* GetAPITable(void) { return gTable; }

// Whose keys may log in where is for administrators only, reads included.
ORVA_MODULE_EXPORT const char* const* GetAdministratorOnlyApis(void) {
  static const char* const apis[] = {"ORVA.Core.SSHAuthorizedKeys", nullptr};
  return apis;
}

}  // extern "C"
