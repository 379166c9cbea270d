// The "ORVA.Core.SSHAuthorizedKeys" web API, version 1: the public keys that
// may log in as a system user.
//
// "list" (parameter "user"): {"user","path","files","keys":[{"type",
// "fingerprint","comment","options","path"}]}: "files" every file the SSH
// daemon reads the user's keys from (its AuthorizedKeysFile), "path" the
// first, where "add" writes; each key with the file it is in.
// "add" (parameters "user" and "key", one authorized_keys line): the key as
// written, {"type","fingerprint","comment","options","path","written"}; a
// key already in one of the files is not added again ("written" false, and
// no event).
// "remove" (parameters "user" and "fingerprint", "SHA256:..."): the key
// removed from every file that holds it, as for "add".
//
// Errors, each with data {"reason"} and one LOG_ERR line:
// SSHPOLICY_ERR_BAD_PARAM (a parameter missing or not a string),
// SSHPOLICY_ERR_NO_SUCH_USER, SSHPOLICY_ERR_BAD_KEY (not one key
// ssh-keygen accepts, an option that is not allowed, no key of that
// fingerprint), SSHPOLICY_ERR_UNSAFE_PATH (a symbolic link, a foreign owner
// or loose modes on the way to a file, or a daemon whose AuthorizedKeysFile
// names a file outside the home: nothing is written),
// SSHPOLICY_ERR_GENERIC otherwise.
//
// The host lets administrators only call "add" and "remove", and records
// them, with their parameters, in the audit trail; each key added or
// removed is also an event of the system event log
// (ORVA_EVENT_AUTHORIZED_KEY_ADDED/REMOVED) with the user, the key's
// fingerprint, comment and type.
#ifndef ORVA_SSHPOLICY_AUTHORIZED_KEYS_HANDLER_H_
#define ORVA_SSHPOLICY_AUTHORIZED_KEYS_HANDLER_H_

#include "platform/orva_api.h"

void AuthorizedKeysList(ORVA::APIRequest* request, ORVA::APIResponse* response);
void AuthorizedKeysAdd(ORVA::APIRequest* request, ORVA::APIResponse* response);
void AuthorizedKeysRemove(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_SSHPOLICY_AUTHORIZED_KEYS_HANDLER_H_
