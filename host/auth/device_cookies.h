// Device cookies: after a successful password login the browser gets a
// cookie naming the user, signed with a key of this process (HMAC-SHA-256).
// A login of that user from a browser that sends it is exempt from the
// per-user guessing limit (LoginThrottle), so that an attacker's guesses
// from elsewhere cannot lock the user out of a browser it used before.
//
// The key lives in memory only: a restart of the host makes every device
// cookie unknown (the browser is then treated like any other until its next
// login). Thread-safe; read-only after construction.
#ifndef ORVA_HOST_DEVICE_COOKIES_H_
#define ORVA_HOST_DEVICE_COOKIES_H_

#include <string>
#include <string_view>

namespace orva_host {

// The name of the device cookie; it is sent to POST /login only.
constexpr std::string_view kDeviceCookie = "orva_device";

class DeviceCookies {
 public:
  static constexpr int kMaxAgeSeconds = 30 * 24 * 3600;

  DeviceCookies();  // a fresh random key

  // The cookie value for `user`: "<user in hex>.<nonce>.<mac>".
  std::string Issue(const std::string& user) const;
  // The Set-Cookie header value carrying Issue(user).
  std::string SetCookieHeader(const std::string& user) const;
  // True when `value` was issued by this process for `user`.
  bool Valid(std::string_view value, const std::string& user) const;

 private:
  std::string Mac(std::string_view signed_part) const;

  std::string key_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_DEVICE_COOKIES_H_
