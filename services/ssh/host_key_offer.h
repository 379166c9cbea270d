// Which of the daemon's host keys it can still offer under a configuration:
// sshd drops a host key whose algorithms HostKeyAlgorithms leaves out, and
// an RSA key below RequiredRSASize; without any key left it does not start.
// Pure functions.
#ifndef ORVA_SERVICES_SSH_HOST_KEY_OFFER_H_
#define ORVA_SERVICES_SSH_HOST_KEY_OFFER_H_

#include <string>
#include <vector>

#include "platform/orva_ssh.h"
#include "services/ssh/sshd_view.h"

namespace orva {

// Whether the daemon, showing `view` (sshd -T), offers `key`: one of the
// signature algorithms of its type is in the view's HostKeyAlgorithms, and
// an RSA key has at least RequiredRSASize bits. A view without these
// settings (an older sshd) does not restrict.
bool HostKeyOffered(const SshdView& view, const ORVASshHostKey& key);

// Whether any of `keys` is offered under `view`.
bool AnyHostKeyOffered(const SshdView& view, const std::vector<ORVASshHostKey>& keys);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_HOST_KEY_OFFER_H_
