// The lines of an authorized_keys file: parsing, the options allowed in
// front of a key added through the platform, and fingerprints. Pure
// functions.
#ifndef ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_
#define ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_

#include <string>
#include <vector>

#include "platform/orva_ssh.h"

namespace orva {

// Parses one line; false for a blank, comment or malformed line.
bool ParseAuthorizedKeyLine(const std::string& line, ORVAAuthorizedKey* out);

// Whether every option of `options` (the comma-separated text in front of
// a key) is one of the allowed restrictions (orva_ssh.h), with a plain quoted value where
// it takes one.
bool AllowedKeyOptions(const std::string& options);

// "SHA256:" and the unpadded base64 of the SHA-256 of the key's blob, as
// ssh-keygen -l prints it; "" when `base64` is not valid base64.
std::string KeyFingerprint(const std::string& base64);

// The files of every entry of AuthorizedKeysFile's value `setting` (as
// sshd -T prints it, separated by blanks) for `home` and `user`, relative
// to the home (%h, %u and %% expanded), in order, each once. False where
// the setting is none or an entry is not under the home; *refused (when
// given) is that entry.
bool AuthorizedKeysFiles(const std::string& setting, const std::string& home,
                         const std::string& user, std::vector<std::string>* relatives,
                         std::string* refused);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_
