#include "host/auth/login_throttle.h"

#include <algorithm>
#include <cstdio>

namespace orva_host {
namespace {
constexpr std::chrono::minutes kWindow{1};
constexpr std::chrono::minutes kForgetAfter{15};
}  // namespace

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now)
    : now_(std::move(now)), window_start_(now_()) {}

std::string LoginThrottle::AddressKey(const boost::asio::ip::address& client) {
  if (client.is_v4()) return client.to_string();
  const boost::asio::ip::address_v6 v6 = client.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  const boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  char text[48];
  std::snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

bool LoginThrottle::NoneBlocked() const {
  return now_().time_since_epoch().count() >= blocked_horizon_.load(std::memory_order_acquire);
}

bool LoginThrottle::Refused(const std::string& key) {
  if (NoneBlocked()) return false;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_failures_ > kGlobalFailuresPerMinute && now - window_start_ < kWindow) return true;
  auto it = keys_.find(key);
  return it != keys_.end() && now < it->second.blocked_until;
}

void LoginThrottle::Failed(const std::string& key) { Count(key, true); }

void LoginThrottle::AlsoFailed(const std::string& key) { Count(key, false); }

void LoginThrottle::Count(const std::string& key, bool towards_global_cap) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    window_failures_ = 0;
  }
  if (towards_global_cap) ++window_failures_;
  Clock::time_point horizon = Clock::time_point(Clock::duration(blocked_horizon_.load()));
  if (window_failures_ > kGlobalFailuresPerMinute) {
    horizon = std::max(horizon, window_start_ + kWindow);
  }

  if (keys_.size() >= kMaxTrackedKeys && keys_.find(key) == keys_.end()) Prune(now);
  if (keys_.size() < kMaxTrackedKeys || keys_.count(key) != 0) {
    Record& record = keys_[key];
    ++record.failures;
    record.last_failure = now;
    if (record.failures >= kFreeFailures) {
      const int doublings = std::min(record.failures - kFreeFailures, 6);
      const auto wait = std::min(std::chrono::seconds(int64_t{1} << doublings),
                                 std::chrono::seconds(kMaxBackoff));
      record.blocked_until = now + wait;
      horizon = std::max(horizon, record.blocked_until);
    }
  }
  blocked_horizon_.store(horizon.time_since_epoch().count(), std::memory_order_release);
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.erase(key);
}

void LoginThrottle::Prune(Clock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.last_failure >= kForgetAfter && now >= it->second.blocked_until) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orva_host
