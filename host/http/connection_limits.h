// Who may open one more connection. A connection is unauthenticated until a
// request on it carries valid credentials. So that no client can starve the
// others:
// - at most `max_connections` connections are open;
// - one address (IPv6 by /64, as LoginThrottle::AddressKey()) holds at most
//   `per_address` unauthenticated connections;
// - unauthenticated connections hold at most max_connections - `reserved`
//   slots. Beyond that, a new connection is admitted "on probation": its
//   first request must carry valid credentials, else it is refused. The
//   reserve thus stays for clients that can log in.
//
// Thread-safe.
#ifndef ORVA_HOST_CONNECTION_LIMITS_H_
#define ORVA_HOST_CONNECTION_LIMITS_H_

#include <mutex>
#include <string>
#include <unordered_map>

namespace orva_host {

class ConnectionLimits {
 public:
  enum class Admission { kAdmitted, kOnProbation, kRefused };

  ConnectionLimits(int max_connections, int per_address, int reserved);
  // The host's defaults for a cap of `max_connections`.
  static ConnectionLimits ForCap(int max_connections);

  // A new connection from `key`; unless refused, it counts as open and
  // unauthenticated until Closed().
  Admission Admit(const std::string& key);
  // The connection from `key` sent valid credentials for the first time.
  void Authenticated(const std::string& key);
  // The connection from `key` closed; `authenticated`: Authenticated() was
  // called for it.
  void Closed(const std::string& key, bool authenticated);

  int open() const;

 private:
  void ForgetOne(const std::string& key);

  const int max_connections_;
  const int per_address_;
  const int unauthenticated_share_;
  mutable std::mutex mutex_;
  int open_ = 0;
  int unauthenticated_ = 0;
  std::unordered_map<std::string, int> unauthenticated_by_key_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CONNECTION_LIMITS_H_
