// Checking a system user's password, and whether the account may log in
// now, through PAM.
#ifndef ORVA_HOST_PASSWORD_CHECK_H_
#define ORVA_HOST_PASSWORD_CHECK_H_

#include <chrono>
#include <cstdint>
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

// What a password check found, and the failure delay its modules asked
// for (pam_unix: 2 s unless "nodelay"), which the caller applies to the
// answer instead of a thread sleeping it.
struct PasswordResult {
  PasswordVerdict verdict = PasswordVerdict::kUnavailable;
  std::chrono::microseconds fail_delay{0};
};

// Whether a system account may still use a session made with its password.
struct AccountStanding {
  bool usable = false;  // exists, not locked, and its account modules accept it
  std::string why;      // for !usable: what ended it
  // Changes when the password does (a digest of the shadow entry's hash),
  // so that sessions of the old password end; 0 when unreadable.
  uint64_t password_stamp = 0;
};

// Implementations are thread-safe. Check() and Standing() block (a PAM
// module may ask a directory service): never call them on an I/O thread.
class PasswordChecker {
 public:
  virtual ~PasswordChecker() = default;
  // `client` is the caller's address, for the log of the PAM modules.
  // Neither the password nor a copy of it outlives the call.
  virtual PasswordResult Check(const std::string& user, std::string_view password,
                               const std::string& client) = 0;
  // The account's standing now, without a password: it exists, its password
  // is not locked ("!" in the shadow entry), and the account modules accept
  // it (not expired).
  virtual AccountStanding Standing(const std::string& user) = 0;
};

// PAM service `service` (pam_authenticate, then pam_acct_mgmt). With
// `config_dir` non-empty the service file is read from that directory
// instead of /etc/pam.d (tests use a service file of their own there). The
// conversation answers the password prompt only, with the given password;
// every other prompt fails the check. A module's failure delay is handed
// back in the result (PAM_FAIL_DELAY), never slept here.
class PamPasswordChecker final : public PasswordChecker {
 public:
  PamPasswordChecker(std::string service, std::string config_dir);
  PasswordResult Check(const std::string& user, std::string_view password,
                       const std::string& client) override;
  AccountStanding Standing(const std::string& user) override;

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
