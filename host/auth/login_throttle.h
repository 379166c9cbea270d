// Slows down guessing of secrets without ever refusing the right one.
//
// Callers check the credentials first. Right credentials are always let in,
// whatever this throttle says. Every wrong attempt counts against a key
// (AddressKey() of the client; a caller may add keys of its own, such as
// a user name, with a prefix of its own): from the kFreeFailures-th wrong
// attempt on, further wrong attempts under that key are refused (429)
// without counting for 1 s, then 2 s, 4 s, ... up to kMaxBackoff. Across
// all keys, more than kGlobalFailuresPerMinute counted wrong attempts in
// one minute refuse every wrong attempt for the rest of that minute.
// Succeeded() clears a key's record.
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

namespace orva_host {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxBackoff{60};
  static constexpr int kGlobalFailuresPerMinute = 100;
  static constexpr size_t kMaxTrackedKeys = 4096;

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

 private:
  struct Record {
    int failures = 0;
    Clock::time_point blocked_until;
    Clock::time_point last_failure;
  };

  void Count(const std::string& key, bool towards_global_cap);
  void Prune(Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  // The latest time until which anything is refused, as a count of clock
  // ticks; lets NoneBlocked() skip the lock.
  std::atomic<Clock::rep> blocked_horizon_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, Record> keys_;
  Clock::time_point window_start_;
  int window_failures_ = 0;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOGIN_THROTTLE_H_
