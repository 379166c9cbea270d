// The lines of an authorized_keys file: parsing, the options allowed in
// front of a key added through the platform, and fingerprints. Pure
// functions.
#ifndef ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_
#define ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_

#include <string>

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

// The file of AuthorizedKeysFile's first entry `setting` for `account_home`
// and `user`, relative to the home (%h, %u and %% expanded); false where it
// is none, or not under the home.
bool AuthorizedKeysRelative(const std::string& setting, const std::string& home,
                            const std::string& user, std::string* relative);

}  // namespace orva

#endif  // ORVA_SERVICES_SSH_AUTHORIZED_KEYS_H_
