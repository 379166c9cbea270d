/*
 * Failed() keeps a failure count per client and one for the current minute, and publishes the
 * latest end of any wait in an atomic. Allowed() reads that atomic first and takes the mutex only
 * while some wait may still be running. Time comes from the injected clock alone, so its readings
 * decide when waits end.
 */
#include "host/login_throttle.h"

#include <algorithm>

namespace orva_host {
namespace {
constexpr std::chrono::minutes kWindow{1};
constexpr std::chrono::minutes kForgetAfter{15};
}  // namespace

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now)
    : now_(std::move(now)), window_start_(now_()) {}

bool LoginThrottle::NoneBlocked() const {
  return now_().time_since_epoch().count() >= blocked_horizon_.load(std::memory_order_acquire);
}

bool LoginThrottle::Allowed(const std::string& client) {
  if (NoneBlocked()) return true;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_failures_ > kGlobalFailuresPerMinute && now - window_start_ < kWindow) return false;
  auto it = clients_.find(client);
  return it == clients_.end() || now >= it->second.blocked_until;
}

void LoginThrottle::Failed(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    window_failures_ = 0;
  }
  ++window_failures_;
  // Starting from the stored value, the horizon never moves back; after Succeeded() it may stay
  // ahead, which only sends Allowed() through the lock.
  Clock::time_point horizon = Clock::time_point(Clock::duration(blocked_horizon_.load()));
  if (window_failures_ > kGlobalFailuresPerMinute)
    horizon = std::max(horizon, window_start_ + kWindow);

  if (clients_.size() >= kMaxTrackedClients && clients_.find(client) == clients_.end()) {
    Prune(now);
  }
  // With the table still full after pruning, a new client gets no record, though its failure
  // already counted toward the minute's total.
  if (clients_.size() < kMaxTrackedClients || clients_.count(client) != 0) {
    Record& record = clients_[client];
    ++record.failures;
    record.last_failure = now;
    if (record.failures >= kFreeFailures) {
      // The 5th failure gives 1 << 0 = 1 s, the 10th 32 s; from the 11th, 64 s is cut to 60.
      const int doublings = std::min(record.failures - kFreeFailures, 6);
      const auto wait = std::min(std::chrono::seconds(int64_t{1} << doublings),
                                 std::chrono::seconds(kMaxBackoff));
      record.blocked_until = now + wait;
      horizon = std::max(horizon, record.blocked_until);
    }
  }
  blocked_horizon_.store(horizon.time_since_epoch().count(), std::memory_order_release);
}

void LoginThrottle::Succeeded(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(client);
}

void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now - it->second.last_failure >= kForgetAfter && now >= it->second.blocked_until) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orva_host
