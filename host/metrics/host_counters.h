// The host's own counters beside the per-method ones (call_metrics.h):
// logins by method and outcome, and /api requests refused before a method
// was found (by the host's code). Relaxed atomics, no lock.
//
// Thread-safe.
#ifndef ORVA_HOST_HOST_COUNTERS_H_
#define ORVA_HOST_HOST_COUNTERS_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "host/metrics/call_metrics.h"

namespace orva_host {

enum class LoginMethod { kToken, kPassword };
constexpr std::array<const char*, 2> kLoginMethodNames = {"token", "password"};

class HostCounters {
 public:
  HostCounters() = default;
  HostCounters(const HostCounters&) = delete;
  HostCounters& operator=(const HostCounters&) = delete;

  void CountLogin(LoginMethod method, bool succeeded) {
    logins_[Index(method)][succeeded ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Logins(LoginMethod method, bool succeeded) const {
    return logins_[Index(method)][succeeded ? 1 : 0].load(std::memory_order_relaxed);
  }

  // An /api request answered `code` before it reached a method (malformed,
  // no such API, ...).
  void CountRefusedRequest(int32_t code) { refused_.Count(code); }
  const CodeCounts& RefusedRequests() const { return refused_; }

 private:
  static size_t Index(LoginMethod method) { return static_cast<size_t>(method); }

  std::array<std::array<std::atomic<uint64_t>, 2>, kLoginMethodNames.size()> logins_{};
  CodeCounts refused_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_COUNTERS_H_
