/*
 * Turns kernel random bytes into lower-case hex text, and compares two strings without stopping at
 * the first byte that differs.
 */
#include "host/auth/secrets.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>

namespace orva_host {

std::string RandomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char raw[64];
  std::string hex;
  hex.reserve(bytes * 2);
  while (bytes > 0) {
    const size_t chunk = bytes < sizeof(raw) ? bytes : sizeof(raw);
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the chunk is filled completely before any of
    // it is encoded.
    while (got < chunk) {
      const ssize_t n = getrandom(raw + got, chunk - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        syslog(LOG_CRIT, "getrandom failed: %m");
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < chunk; ++i) {
      hex.push_back(kHex[raw[i] >> 4]);
      hex.push_back(kHex[raw[i] & 0xf]);
    }
    bytes -= chunk;
  }
  return hex;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length for both buffers, so unequal sizes have to end here.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orva_host
