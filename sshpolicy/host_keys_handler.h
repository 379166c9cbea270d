// The "ORVA.Core.SSHHostKeys" web API, version 1, method "get" (readable by
// viewers): the SSH daemon's public host keys, to check the first
// connection against.
//
// Optional parameter "host" (a name or address, as the client will type
// it; default the machine's host name). Answer: {"port": the daemon's first
// port, "keys":[{"type","bits","fingerprint" ("SHA256:...", as ssh-keygen -l
// prints it),"public_key","known_hosts" (a line for ~/.ssh/known_hosts:
// "host" or "[host]:port", then the key)}]}. Errors: 2602 for a "host" that
// is no host name or address, 2601 when the keys cannot be read.
#ifndef ORVA_SSHPOLICY_HOST_KEYS_HANDLER_H_
#define ORVA_SSHPOLICY_HOST_KEYS_HANDLER_H_

#include "platform/orva_api.h"

void SshHostKeysGet(ORVA::APIRequest* request, ORVA::APIResponse* response);

#endif  // ORVA_SSHPOLICY_HOST_KEYS_HANDLER_H_
