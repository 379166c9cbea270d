/*
 * Counts open and unauthenticated connections under one mutex and judges each newcomer by these
 * counts. An admitted connection calls Authenticated at most once and then Closed once; a refused
 * one was not counted and must call neither.
 */
#include "host/http/connection_limits.h"

#include <algorithm>

namespace orva_host {

ConnectionLimits::ConnectionLimits(int max_connections, int per_address, int reserved)
    : max_connections_(std::max(1, max_connections)),
      per_address_(std::max(1, per_address)),
      unauthenticated_share_(std::max(0, max_connections_ - std::max(0, reserved))) {}

// A cap of 256 gives 64 per address and 64 reserved, which leaves 192 for unauthenticated
// connections.
ConnectionLimits ConnectionLimits::ForCap(int max_connections) {
  // A quarter for one address (wrk or a load test opens dozens at once, all
  // authenticated after their first request) and a quarter kept for
  // clients that log in.
  return ConnectionLimits(max_connections, std::max(16, max_connections / 4), max_connections / 4);
}

ConnectionLimits::Admission ConnectionLimits::Admit(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_ >= max_connections_) return Admission::kRefused;
  int& mine = unauthenticated_by_key_[key];
  if (mine >= per_address_) {
    if (mine == 0) unauthenticated_by_key_.erase(key);
    return Admission::kRefused;
  }
  ++mine;
  ++open_;
  // Compares the count before this connection: with a share of 4, the fifth is on probation.
  return unauthenticated_++ < unauthenticated_share_ ? Admission::kAdmitted
                                                     : Admission::kOnProbation;
}

void ConnectionLimits::Authenticated(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetOne(key);
}

void ConnectionLimits::Closed(const std::string& key, bool authenticated) {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  // An authenticated connection already left these counts in Authenticated().
  if (!authenticated) ForgetOne(key);
}

int ConnectionLimits::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

// The caller holds `mutex_`. Keys that reach zero are erased, so the map does not grow with past
// clients.
void ConnectionLimits::ForgetOne(const std::string& key) {
  --unauthenticated_;
  auto it = unauthenticated_by_key_.find(key);
  if (it != unauthenticated_by_key_.end() && --it->second <= 0) unauthenticated_by_key_.erase(it);
}

}  // namespace orva_host
