/*
 * Issues and checks signed cookies without storing any of them: what Valid() needs is in the value
 * and the key. Issue() joins user, time and nonce with dots and appends their MAC; Valid() splits
 * at the last dot and checks user, MAC and age in that order.
 */
#include "host/auth/device_cookies.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <utility>

#include "host/auth/secrets.h"

namespace orva_host {
namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte of 0x80 or more still gives an index from 0 to 15.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

DeviceCookies::DeviceCookies(std::string key, std::function<time_t()> now)
    : key_(std::move(key)), now_(std::move(now)) {}

DeviceCookies::DeviceCookies() : DeviceCookies(RandomHex(32)) {}

std::string DeviceCookies::Mac(std::string_view signed_part) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &length);
  return Hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string DeviceCookies::Issue(const std::string& user) const {
  // Hex holds no dot, so a user name with dots can't shift the fields: "alice" becomes 616c696365.
  const std::string signed_part =
      Hex(user) + "." + std::to_string(static_cast<long long>(now_())) + "." + RandomHex(16);
  return signed_part + "." + Mac(signed_part);
}

std::string DeviceCookies::SetCookieHeader(const std::string& user) const {
  return std::string(kDeviceCookie) + "=" + Issue(user) +
         "; Path=/login; Max-Age=" + std::to_string(kMaxAgeSeconds) + "; HttpOnly; SameSite=Strict";
}

bool DeviceCookies::Valid(std::string_view value, const std::string& user,
                          std::string* id) const {
  const size_t mac_dot = value.rfind('.');
  if (mac_dot == std::string_view::npos) return false;
  const std::string_view signed_part = value.substr(0, mac_dot);
  const std::string prefix = Hex(user) + ".";
  // The prefix includes the dot, so a user whose name merely begins with this one doesn't match.
  if (signed_part.size() <= prefix.size() || signed_part.substr(0, prefix.size()) != prefix) {
    return false;
  }
  if (!ConstantTimeEquals(Mac(signed_part), value.substr(mac_dot + 1))) return false;
  // Signed, so the time is the host's own: only its age is left to check.
  const std::string_view rest = signed_part.substr(prefix.size());
  const size_t time_dot = rest.find('.');
  // At most 18 digits keep `issued` below 10^18, which a long long holds without overflow.
  if (time_dot == std::string_view::npos || time_dot == 0 || time_dot > 18) return false;
  long long issued = 0;
  for (char c : rest.substr(0, time_dot)) {
    if (c < '0' || c > '9') return false;
    issued = issued * 10 + (c - '0');
  }
  // A clock set back a little leaves a fresh cookie good.
  constexpr long long kClockSlack = 300;
  const long long age = static_cast<long long>(now_()) - issued;
  // An age of -60 s passes and -3600 s doesn't; at the other end 2592000 s is the last good age.
  if (age < -kClockSlack || age > kMaxAgeSeconds) return false;
  // Written only on success; after a refusal the caller's string is unchanged.
  if (id != nullptr) id->assign(rest.substr(time_dot + 1));
  return true;
}

}  // namespace orva_host
