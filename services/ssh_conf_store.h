// The SSH daemon's managed settings as stored in etc/ssh/sshd_config.
#ifndef ORVA_SERVICES_SSH_CONF_STORE_H_
#define ORVA_SERVICES_SSH_CONF_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "services/sshd_config.h"

namespace orva {

class Platform;

// The settings the SSH daemon would use with `root`'s sshd_config, as
// `sshd -T` shows them (see sshd_check.h): the port is the first one it
// listens on (ListenAddress ports and included files count), the cipher
// option is whether its cipher list is exactly the AES set. Where sshd
// cannot show them, the file's own reading (sshd_config.h). Kept by the
// Platform until the file or a file it includes changes; with a refresher
// (the systemd backend's model) a read answers the last view at once and
// the refresher runs sshd -T after the change (Platform::LastState);
// inside a Platform::Change the view is the newest, computed there.
// OLIBC_ERR_IO when missing or unreadable, OLIBC_ERR_PARSE when malformed,
// OLIBC_ERR_REJECTED when the daemon refuses it.
//
// ORVAServiceSSHConfSet changes only the settings that differ from these,
// then has the daemon show the new file before it replaces the old one:
// when its view differs from what was asked (a changed port must be the
// only one it listens on), the write is refused with
// OLIBC_ERR_NOT_EFFECTIVE and the file stays as it was. A symbolic link at
// sshd_config is written through: its target is replaced, the link stays.
bool ReadSshdSettings(Platform& platform, SshdSettings* out);

// What `sshd -T` printed for the root's sshd_config (`shown` false where
// sshd cannot show it), with the settings ReadSshdSettings answers: one run
// per change of the file or of a file it includes, kept by the Platform.
struct SshdShown {
  bool shown = false;
  std::string output;
  SshdSettings settings;
};
bool ReadSshdShown(Platform& platform, std::shared_ptr<const SshdShown>* out);

// After a write of the daemon's configuration inside a Platform::Change
// whose check ran sshd -T of the very files now in place and printed
// `output`: that becomes the platform's view, without a second run. The
// caller still holds the lock of etc/ssh, so that nothing else has been
// written in between.
void AdoptSshdShown(Platform& platform, const std::string& output);

// Every port the daemon is configured to listen on (every Port line,
// ListenAddress ports, included files), in its order; the file's own port
// where sshd cannot show them. The addresses as sshd -T shows them
// ("ADDRESS:PORT"), empty where it cannot.
bool ReadSshdListenPorts(Platform& platform, std::vector<uint32_t>* ports,
                         std::vector<std::string>* addresses = nullptr);

// At the open of a root: the temporary files of an interrupted write
// through a link at sshd_config are removed beside its target, and the
// registry's ssh port follows the port the daemon would use (the file
// wins). Best effort: a failure changes nothing.
void ReconcileSshdAtOpen(Platform& platform);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_CONF_STORE_H_
