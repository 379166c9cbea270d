#include "host/auth/device_cookies.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "host/auth/secrets.h"

namespace orva_host {
namespace {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

DeviceCookies::DeviceCookies() : key_(RandomHex(32)) {}

std::string DeviceCookies::Mac(std::string_view signed_part) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &length);
  return Hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string DeviceCookies::Issue(const std::string& user) const {
  const std::string signed_part = Hex(user) + "." + RandomHex(16);
  return signed_part + "." + Mac(signed_part);
}

std::string DeviceCookies::SetCookieHeader(const std::string& user) const {
  return std::string(kDeviceCookie) + "=" + Issue(user) +
         "; Path=/login; Max-Age=" + std::to_string(kMaxAgeSeconds) + "; HttpOnly; SameSite=Strict";
}

bool DeviceCookies::Valid(std::string_view value, const std::string& user) const {
  const size_t mac_dot = value.rfind('.');
  if (mac_dot == std::string_view::npos) return false;
  const std::string_view signed_part = value.substr(0, mac_dot);
  const std::string prefix = Hex(user) + ".";
  if (signed_part.size() <= prefix.size() || signed_part.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return ConstantTimeEquals(Mac(signed_part), value.substr(mac_dot + 1));
}

}  // namespace orva_host
