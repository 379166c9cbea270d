// Slows down guessing of the admin token. Every failed secret check (a wrong
// login token, a wrong bearer token) counts against the client's address:
// from the kFreeFailures-th failure on, the address must wait 1 s, then
// 2 s, 4 s, ... up to kMaxBackoff before its next attempt is even checked.
// Across all addresses, more than kGlobalFailuresPerMinute failures in one
// minute refuse every attempt for the rest of that minute. A success clears
// the address's record.
//
// Thread-safe.
#ifndef ORVA_HOST_LOGIN_THROTTLE_H_
#define ORVA_HOST_LOGIN_THROTTLE_H_

#include <atomic>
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
  static constexpr size_t kMaxTrackedClients = 4096;

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now);

  // True while no address at all must wait: callers may then skip
  // Allowed() and the formatting of the client's address. Takes no lock.
  bool NoneBlocked() const;
  // False while `client` (an address) must wait.
  bool Allowed(const std::string& client);
  void Failed(const std::string& client);
  void Succeeded(const std::string& client);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point blocked_until;
    Clock::time_point last_failure;
  };

  void Prune(Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  // The latest time until which anything is blocked, as a count of clock
  // ticks; lets Allowed() skip the lock in the common case.
  std::atomic<Clock::rep> blocked_horizon_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, Record> clients_;
  Clock::time_point window_start_;
  int window_failures_ = 0;
};

}  // namespace orva_host

#endif  // ORVA_HOST_LOGIN_THROTTLE_H_
