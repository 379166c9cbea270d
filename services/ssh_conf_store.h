// The SSH daemon's managed settings as stored in etc/ssh/sshd_config.
#ifndef ORVA_SERVICES_SSH_CONF_STORE_H_
#define ORVA_SERVICES_SSH_CONF_STORE_H_

#include <string>

#include "services/sshd_config.h"

namespace orva {

// The settings of `root`'s sshd_config (cached by the file's stamp).
// OLIBC_ERR_IO when missing or unreadable, OLIBC_ERR_PARSE when malformed.
bool ReadSshdSettings(const std::string& root, SshdSettings* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_CONF_STORE_H_
