// The daemon's public host keys (ORVASshHostKeysGet), for the platform's
// own checks.
#ifndef ORVA_SERVICES_SSH_HOST_KEYS_H_
#define ORVA_SERVICES_SSH_HOST_KEYS_H_

#include <vector>

#include "platform/orva_ssh.h"

namespace orva {

class Platform;

// The keys of the daemon's HostKey settings (else OpenSSH's default files
// that exist), each with ssh-keygen's fingerprint and bits; a fingerprint
// is kept while its file is unchanged. Raises the last error and returns
// false when the view or a key cannot be read. Thread-safe.
bool ReadHostKeys(Platform& platform, std::vector<ORVASshHostKey>* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_HOST_KEYS_H_
