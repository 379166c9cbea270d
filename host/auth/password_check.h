// Checking a system user's password, and whether the account may log in
// now, through PAM.
#ifndef ORVA_HOST_PASSWORD_CHECK_H_
#define ORVA_HOST_PASSWORD_CHECK_H_

#include <string>
#include <string_view>

namespace orva_host {

enum class PasswordVerdict {
  kAccepted,        // right password, account usable
  kWrongPassword,   // unknown user, wrong password, or a locked password
  kAccountRefused,  // right password, but the account is expired, or must
                    // change its password first
  kUnavailable,     // PAM itself failed (no such service, a module error)
};

const char* VerdictText(PasswordVerdict verdict);

// Implementations are thread-safe. Check() blocks (a wrong password costs
// seconds in pam_unix): never call it on an I/O thread.
class PasswordChecker {
 public:
  virtual ~PasswordChecker() = default;
  // `client` is the caller's address, for the log of the PAM modules.
  // Neither the password nor a copy of it outlives the call.
  virtual PasswordVerdict Check(const std::string& user, std::string_view password,
                                const std::string& client) = 0;
};

// PAM service `service` (pam_authenticate, then pam_acct_mgmt). With
// `config_dir` non-empty the service file is read from that directory
// instead of /etc/pam.d (tests use a service file of their own there). The
// conversation answers the password prompt only, with the given password;
// every other prompt fails the check.
class PamPasswordChecker final : public PasswordChecker {
 public:
  PamPasswordChecker(std::string service, std::string config_dir);
  PasswordVerdict Check(const std::string& user, std::string_view password,
                        const std::string& client) override;

 private:
  const std::string service_;
  const std::string config_dir_;
};

// Overwrites `*secret` with zero bytes in a way the compiler keeps, then
// empties it.
void WipeSecret(std::string* secret);

// Overwrites `size` bytes at `data` with zero bytes, for a copy of a secret
// in a buffer owned elsewhere (a request body, a parsed JSON string).
void WipeBytes(const char* data, size_t size);

// A password on its way to a check: copies and the original are wiped when
// they end, also when the check never runs.
class Secret {
 public:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret& other) : text_(other.text_) {}
  Secret& operator=(const Secret&) = delete;
  ~Secret() { WipeSecret(&text_); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_PASSWORD_CHECK_H_
