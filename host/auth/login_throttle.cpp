/*
 * Slows down guessing by counting failures per key and blocking a key for a time that doubles with
 * each further failure. Callers ask first (RefusedFor() or PasswordRefused()), do the check, then
 * report its end, which raises or erases the records. A password attempt is counted under several
 * keys at once: address with user, address, user, and device if known. One mutex guards the
 * tables; `blocked_horizon_` lets the usual case, with nobody blocked, skip it.
 */
#include "host/auth/login_throttle.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace orva_host {
namespace {
constexpr std::chrono::minutes kWindow{1};
// Age at which Prune() may drop a record whose block is over.
constexpr std::chrono::minutes kForgetAfter{15};

// The leading word keeps the kinds of key apart, as they all share one table.
std::string PairKey(const LoginThrottle::PasswordAttempt& a) {
  return "pair " + a.address + " " + a.user;
}
std::string PasswordAddressKey(const LoginThrottle::PasswordAttempt& a) {
  return "password " + a.address;
}
std::string UserKey(const LoginThrottle::PasswordAttempt& a) { return "user " + a.user; }
std::string DeviceKey(const LoginThrottle::PasswordAttempt& a) { return "device " + a.device; }
bool HasDeviceKey(const LoginThrottle::PasswordAttempt& a) {
  return a.known_device && !a.device.empty();
}

// Rounds up: 200 ms left gives 1 s. Rounded down it would give 0, which the callers take for not
// blocked.
std::chrono::seconds WholeSeconds(std::chrono::steady_clock::duration d) {
  if (d <= d.zero()) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(d);
}
}  // namespace

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now)
    : now_(std::move(now)), window_start_(now_()) {}

std::string LoginThrottle::AddressKey(const boost::asio::ip::address& client) {
  if (client.is_v4()) return client.to_string();
  const boost::asio::ip::address_v6 v6 = client.to_v6();
  // A v4 client that reaches a v6 socket gets the same key as over v4, so it can't have two
  // counts.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  char text[48];
  // The first 8 bytes only: one v6 client usually commands a whole /64 and could change its
  // address for each guess. The text takes 24 characters.
  std::snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

bool LoginThrottle::NoneBlocked() const {
  // The horizon is never earlier than the end of any block, so once it has passed no key needs a
  // look. It only rises: after a success it may be too late, which costs a lock but gives no wrong
  // answer.
  return now_().time_since_epoch().count() >= blocked_horizon_.load(std::memory_order_acquire);
}

LoginThrottle::Clock::duration LoginThrottle::GlobalBlockedFor(Clock::time_point now) const {
  // Exactly kGlobalFailuresPerMinute failures are still allowed; the next one blocks until the
  // window ends. The time check ignores a full window that no later failure has reset yet.
  if (window_failures_ > kGlobalFailuresPerMinute && now - window_start_ < kWindow) {
    return window_start_ + kWindow - now;
  }
  return Clock::duration::zero();
}

LoginThrottle::Clock::duration LoginThrottle::BlockedFor(const std::string& key,
                                                         Clock::time_point now) const {
  auto it = keys_.find(key);
  if (it == keys_.end() || now >= it->second.blocked_until) return Clock::duration::zero();
  return it->second.blocked_until - now;
}

bool LoginThrottle::Refused(const std::string& key) {
  return RefusedFor(key) > std::chrono::seconds(0);
}

std::chrono::seconds LoginThrottle::RefusedFor(const std::string& key) {
  if (NoneBlocked()) return std::chrono::seconds(0);
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  // The global cap counts for each key asked here, even one without a failure; PasswordRefused()
  // doesn't apply it.
  return WholeSeconds(std::max(GlobalBlockedFor(now), BlockedFor(key, now)));
}

bool LoginThrottle::PasswordRefused(const PasswordAttempt& attempt, std::chrono::seconds* wait) {
  *wait = std::chrono::seconds(0);
  if (NoneBlocked()) return false;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string pair = PairKey(attempt);
  Clock::duration longest =
      std::max(BlockedFor(pair, now), BlockedFor(PasswordAddressKey(attempt), now));
  // The user's own count can be driven up from anywhere, so a known device or a pair that logged
  // in lately is exempt from it. Their pair, address and device counts still hold.
  if (!attempt.known_device && !KnownPair(pair, now)) {
    longest = std::max(longest, BlockedFor(UserKey(attempt), now));
  }
  if (HasDeviceKey(attempt)) longest = std::max(longest, BlockedFor(DeviceKey(attempt), now));
  *wait = WholeSeconds(longest);
  return *wait > std::chrono::seconds(0);
}

void LoginThrottle::PasswordFailed(const PasswordAttempt& attempt) {
  // None of these counts towards the global cap, so wrong passwords can't use it to block the keys
  // that RefusedFor() serves.
  Count(PairKey(attempt), kPairFreeFailures, false);
  Count(PasswordAddressKey(attempt), kAddressFreeFailures, false);
  Count(UserKey(attempt), kUserFreeFailures, false);
  if (HasDeviceKey(attempt)) Count(DeviceKey(attempt), kPairFreeFailures, false);
}

bool LoginThrottle::Known(const PasswordAttempt& attempt) {
  if (attempt.known_device) return true;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  return KnownPair(PairKey(attempt), now);
}

bool LoginThrottle::KnownPair(const std::string& pair_key, Clock::time_point now) const {
  auto it = known_pairs_.find(pair_key);
  return it != known_pairs_.end() && now - it->second < kKnownPairFor;
}

void LoginThrottle::PasswordSucceeded(const PasswordAttempt& attempt) {
  const std::string pair = PairKey(attempt);
  // Succeeded() locks the mutex itself, so these calls must come before the lock below. The user
  // key is left out: a login doesn't wipe the count of guesses made at that user from elsewhere.
  Succeeded(pair);
  Succeeded(PasswordAddressKey(attempt));
  if (HasDeviceKey(attempt)) Succeeded(DeviceKey(attempt));
  std::lock_guard<std::mutex> lock(mutex_);
  // A pair already in the table is only renewed and needs no room.
  if (known_pairs_.size() >= kMaxKnownPairs && known_pairs_.count(pair) == 0) {
    // Logins are few (each one a password check): a scan is cheap enough.
    auto oldest = std::min_element(known_pairs_.begin(), known_pairs_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    known_pairs_.erase(oldest);
  }
  known_pairs_[pair] = now_();
}

void LoginThrottle::Failed(const std::string& key) { Count(key, kFreeFailures, true); }

void LoginThrottle::AlsoFailed(const std::string& key) { Count(key, kFreeFailures, false); }

// The one place that records a failure. It keeps the window, the key's record and the horizon in
// step under the mutex.
void LoginThrottle::Count(const std::string& key, int free_failures, bool towards_global_cap) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  // The window isn't a sliding one: it begins with the first count made after the last one ran
  // out.
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    window_failures_ = 0;
  }
  if (towards_global_cap) ++window_failures_;
  // Starts from the stored value, so that a short block can't pull the horizon below a longer one
  // of another key.
  Clock::time_point horizon = Clock::time_point(Clock::duration(blocked_horizon_.load()));
  if (window_failures_ > kGlobalFailuresPerMinute) {
    horizon = std::max(horizon, window_start_ + kWindow);
  }

  // Must come before the reference below is taken, because pruning erases records.
  if (keys_.size() >= kMaxTrackedKeys && keys_.find(key) == keys_.end()) Prune(now);
  Record& record = keys_[key];
  ++record.failures;
  record.last_failure = now;
  if (record.failures >= free_failures) {
    // With `free_failures` at 5, the fifth failure blocks for 1 s, the sixth for 2 s, the seventh
    // for 4 s. The exponent stops at 6, so the wait is at most 64 s or kMaxBackoff, whichever is
    // less.
    const int doublings = std::min(record.failures - free_failures, 6);
    const auto wait = std::min(std::chrono::seconds(int64_t{1} << doublings),
                               std::chrono::seconds(kMaxBackoff));
    record.blocked_until = now + wait;
    horizon = std::max(horizon, record.blocked_until);
  }
  // Release pairs with the acquire in NoneBlocked(), which reads this without the mutex.
  blocked_horizon_.store(horizon.time_since_epoch().count(), std::memory_order_release);
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.erase(key);
}

// Makes room for one more key; the caller holds the mutex.
void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    // Both must hold: dropping a record that is still blocked would lift its block.
    if (now - it->second.last_failure >= kForgetAfter && now >= it->second.blocked_until) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  if (keys_.size() < kMaxTrackedKeys) return;
  // Every record is recent: the least recently failed go, a batch at a time.
  // A new key is always counted; a table that stopped counting would let a
  // guesser who filled it first guess a user's password unlimited.
  std::vector<std::unordered_map<std::string, Record>::iterator> oldest;
  oldest.reserve(keys_.size());
  for (auto it = keys_.begin(); it != keys_.end(); ++it) oldest.push_back(it);
  // Removing a sixteenth at once spreads the cost of this scan over many new keys: with room for
  // 1600 it would come once in about 100.
  const size_t batch = std::max<size_t>(1, kMaxTrackedKeys / 16);
  // Brings the `batch` oldest to the front, in no order among themselves, which is cheaper than a
  // full sort.
  std::nth_element(oldest.begin(), oldest.begin() + (batch - 1), oldest.end(),
                   [](const auto& a, const auto& b) {
                     return a->second.last_failure < b->second.last_failure;
                   });
  // Erasing from an unordered_map invalidates only the iterator erased, so the others collected
  // stay usable.
  for (size_t i = 0; i < batch; ++i) keys_.erase(oldest[i]);
}

}  // namespace orva_host
