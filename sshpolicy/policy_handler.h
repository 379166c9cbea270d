// The "ORVA.Core.SSHPolicy" web API, version 1: the SSH hardening profile.
//
// "list": the profiles, [{"name","title","description","settings":[{"keyword",
// "value"}]}], in the order modern, compatible, cis, off.
//
// "get": {"profile": the profile of the product's drop-in ("off" when there is
// none), "profiles":[{"name","title","current","score":{"passed","total"},
// "items":[{"keyword","expected","effective","pass"}]}]}, every item of every
// profile judged against what the SSH daemon uses (sshd -T; "effective" null
// where it prints nothing).
//
// "set" (parameter "profile", one of the names): writes the profile's
// drop-in (or removes it for "off") and restarts the SSH shell when it is
// on. Errors: SSHPOLICY_ERR_BAD_PARAM for a missing or unknown profile;
// SSHPOLICY_ERR_NOT_EFFECTIVE, with data {"not_effective": keywords or
// "Include", "reason"}, where the drop-in would not decide (nothing is
// written); SSHPOLICY_ERR_LOCKOUT, with {"reason"}, where the daemon could
// offer none of its host keys under the profile (its HostKeyAlgorithms and
// RequiredRSASize; it would not start), the old drop-in back; SSHPOLICY_ERR_GENERIC when
// the daemon refuses the result or the platform fails. One LOG_ERR line
// each.
//
// Stateless; any number of calls may run at once (the host serialises "set").
#ifndef ORVA_SSHPOLICY_POLICY_HANDLER_H_
#define ORVA_SSHPOLICY_POLICY_HANDLER_H_

#include "platform/orva_api.h"

constexpr int32_t SSHPOLICY_ERR_GENERIC = 2601;
constexpr int32_t SSHPOLICY_ERR_BAD_PARAM = 2602;
constexpr int32_t SSHPOLICY_ERR_NOT_EFFECTIVE = 2603;
constexpr int32_t SSHPOLICY_ERR_LOCKOUT = 2604;
constexpr int32_t SSHPOLICY_ERR_NO_SUCH_USER = 2605;
constexpr int32_t SSHPOLICY_ERR_BAD_KEY = 2606;
constexpr int32_t SSHPOLICY_ERR_UNSAFE_PATH = 2607;

void SshPolicyList(ORVA::APIRequest* request, ORVA::APIResponse* response);
void SshPolicyGet(ORVA::APIRequest* request, ORVA::APIResponse* response);
void SshPolicySet(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_SSHPOLICY_POLICY_HANDLER_H_
