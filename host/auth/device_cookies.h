// Device cookies: after a successful password login the browser gets a
// cookie naming the user and the time it was issued, signed with the host's
// device key (HMAC-SHA-256). A login of that user from a browser that sends
// it, within kMaxAgeSeconds of its issue, is exempt from the per-user
// guessing limit (LoginThrottle), so that an attacker's guesses from
// elsewhere cannot lock the user out of a browser it used before.
//
// The key is the host's (a file beside the admin token, kept across
// restarts): a restart keeps every cookie good, a new key makes them all
// unknown (the browser is then treated like any other until its next
// login). Thread-safe; read-only after construction.
#ifndef ORVA_HOST_DEVICE_COOKIES_H_
#define ORVA_HOST_DEVICE_COOKIES_H_

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace orva_host {

// The name of the device cookie; it is sent to POST /login only.
constexpr std::string_view kDeviceCookie = "orva_device";

class DeviceCookies {
 public:
  static constexpr int kMaxAgeSeconds = 30 * 24 * 3600;

  // Signs with `key` (non-empty); `now` gives wall-clock seconds.
  explicit DeviceCookies(
      std::string key, std::function<time_t()> now = [] { return time(nullptr); });
  DeviceCookies();  // a fresh random key, known to this object only

  // The cookie value for `user`: "<user in hex>.<issued, s>.<nonce>.<mac>".
  std::string Issue(const std::string& user) const;
  // The Set-Cookie header value carrying Issue(user).
  std::string SetCookieHeader(const std::string& user) const;
  // True when `value` was issued with this key for `user` no longer than
  // kMaxAgeSeconds ago; then `*id`, when given, is the cookie's own id (its
  // nonce), which names it to the guessing limits.
  bool Valid(std::string_view value, const std::string& user, std::string* id = nullptr) const;

 private:
  std::string Mac(std::string_view signed_part) const;

  std::string key_;
  std::function<time_t()> now_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_DEVICE_COOKIES_H_
