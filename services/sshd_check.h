// The SSH daemon's own check of a configuration file (sshd -t).
#ifndef ORVA_SERVICES_SSHD_CHECK_H_
#define ORVA_SERVICES_SSHD_CHECK_H_

#include <string>

namespace orva {

// Runs the installed sshd's configuration test on the file at `path`.
// Succeeds when sshd accepts it or when no sshd is installed; fails with
// OLIBC_ERR_REJECTED when sshd refuses it, OLIBC_ERR_COMMAND when sshd
// cannot be run. The host key that the test needs is a throwaway key kept
// under `root` (var/lib/ssh), made once with ssh-keygen, so the test never
// depends on the machine's own keys.
bool CheckSshdConfig(const std::string& root, const std::string& path);

}  // namespace orva

#endif  // ORVA_SERVICES_SSHD_CHECK_H_
