// The administrator's bearer token: 256 random bits, as 64 hex digits, kept
// in a file of mode 0600 inside a directory of mode 0700.
#ifndef ORVA_HOST_ADMIN_TOKEN_H_
#define ORVA_HOST_ADMIN_TOKEN_H_

#include <string>

namespace orva_host {

constexpr size_t kAdminTokenHexLength = 64;

// Reads the token from `path`, or, when the file does not exist, creates it
// (O_EXCL, mode 0600; missing parent directories made with mode 0700) with a
// new random token. `*created` tells which happened. Refuses (false, with a
// reason in `*error` that never holds the token) a file that is not a
// regular file owned by this user, is readable or writable by group or
// others, or does not hold exactly one 64-hex-digit token.
bool LoadOrCreateAdminToken(const std::string& path, std::string* token, bool* created,
                            std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_ADMIN_TOKEN_H_
