// Slows down guessing of secrets.
//
// The admin token (unguessable) is checked first and always let in; a
// wrong one counts against its key (AddressKey() of the client): from the
// kFreeFailures-th wrong attempt on, further wrong attempts under that key
// are refused (429) without counting for 1 s, then 2 s, 4 s, ... up to
// kMaxBackoff. Across all keys, more than kGlobalFailuresPerMinute counted
// wrong attempts in one minute refuse every wrong attempt for the rest of
// that minute. Succeeded() clears a key's record.
//
// At most kMaxTrackedKeys keys are kept: records 15 minutes without a
// failure and no longer refused are forgotten first, then, when every one
// is recent, the least recently failed sixteenth; a new key is always
// counted.
//
// Passwords can be guessed, so their limits are asked BEFORE the check:
// while an attempt is refused, no password is checked at all and every
// answer is the same, right password or wrong. Wrong passwords back off
// the same way per (user, address) pair from the kPairFreeFailures-th on,
// and more gently (from the kAddressFreeFailures-th, kUserFreeFailures-th)
// per address across users and per user across addresses. A browser with
// the device cookie of an earlier login of that user (`known_device`), and
// an address the user logged in from within kKnownPairFor (a script
// without cookies, in memory: a restart forgets them), are exempt from the
// per-user limit, so that guesses from elsewhere never lock the user out
// of a browser or an address it logged in from before; their own pair's
// limit still holds, and a device cookie's wrong passwords back off under
// the cookie's id like a pair's, from whatever address: a stolen cookie
// buys no more guesses than one address has. Passwords have no
// global cap (it would refuse everyone's right password unchecked); the
// bounded pool of password checks bounds their total rate instead.
//
// Thread-safe.
#ifndef ORVA_HOST_LOGIN_THROTTLE_H_
#define ORVA_HOST_LOGIN_THROTTLE_H_

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace orva_host {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxBackoff{60};
  static constexpr int kGlobalFailuresPerMinute = 100;
  static constexpr int kPairFreeFailures = 5;
  static constexpr int kAddressFreeFailures = 20;
  static constexpr int kUserFreeFailures = 20;
  static constexpr size_t kMaxTrackedKeys = 65536;
  static constexpr size_t kMaxKnownPairs = 4096;
  static constexpr std::chrono::hours kKnownPairFor{30 * 24};

  // One password login attempt.
  struct PasswordAttempt {
    PasswordAttempt(std::string address_key, std::string user_name, bool known,
                    std::string device_id = std::string())
        : address(std::move(address_key)),
          user(std::move(user_name)),
          known_device(known),
          device(std::move(device_id)) {}

    std::string address;  // AddressKey() of the client
    std::string user;
    bool known_device;   // a device cookie of an earlier login of `user`
    std::string device;  // that cookie's id ("" when not told)
  };

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now);

  // The key of a client address: an IPv4 address (also when mapped into
  // IPv6) as it is, an IPv6 address by its /64 prefix, since one host
  // commonly holds a whole /64.
  static std::string AddressKey(const boost::asio::ip::address& client);

  // True while no key at all is refused: callers may then skip Refused()
  // and the making of a key. Takes no lock.
  bool NoneBlocked() const;
  // True while a wrong attempt under `key` must be refused without being
  // counted.
  bool Refused(const std::string& key);
  // Counts a wrong attempt under `key` that was not refused.
  void Failed(const std::string& key);
  // Counts the same wrong attempt under a second key (a user name beside
  // the address): against that key only, not once more towards the global
  // cap.
  void AlsoFailed(const std::string& key);
  void Succeeded(const std::string& key);
  // How long wrong attempts under `key` stay refused (0 when they are not),
  // in whole seconds rounded up.
  std::chrono::seconds RefusedFor(const std::string& key);

  // Whether `attempt` must be refused without checking its password; the
  // time to wait (whole seconds, rounded up) in `*wait`.
  bool PasswordRefused(const PasswordAttempt& attempt, std::chrono::seconds* wait);
  // Whether `attempt` comes from a known browser or a known address of its
  // user (exempt from the per-user limit).
  bool Known(const PasswordAttempt& attempt);
  // A wrong password of an attempt that was not refused.
  void PasswordFailed(const PasswordAttempt& attempt);
  // The right password: clears the pair's and the address's records (not
  // the user's: guesses from elsewhere still count) and makes the pair
  // known (the least recently known goes past kMaxKnownPairs).
  void PasswordSucceeded(const PasswordAttempt& attempt);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point blocked_until;
    Clock::time_point last_failure;
  };

  void Count(const std::string& key, int free_failures, bool towards_global_cap);
  // Under mutex_: how long `key` stays refused from `now`, or zero.
  Clock::duration BlockedFor(const std::string& key, Clock::time_point now) const;
  Clock::duration GlobalBlockedFor(Clock::time_point now) const;
  // Under mutex_: whether the pair logged in within kKnownPairFor.
  bool KnownPair(const std::string& pair_key, Clock::time_point now) const;
  // Under mutex_, with the table full: makes room for a new key.
  void Prune(Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  // The latest time until which anything is refused, as a count of clock
  // ticks; lets NoneBlocked() skip the lock.
  std::atomic<Clock::rep> blocked_horizon_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, Record> keys_;
  std::unordered_map<std::string, Clock::time_point> known_pairs_;  // pair key: last login
  Clock::time_point window_start_;
  int window_failures_ = 0;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOGIN_THROTTLE_H_
