// The server's TLS settings: TLS 1.2 and 1.3 only, forward-secret AEAD
// ciphers for 1.2, a certificate chain and its key read from PEM files.
// Load() reads the files again (SIGHUP): connections accepted afterwards use
// the new certificate, those already open keep the one they started with.
//
// Thread-safe: Load() and Current() may be called from any thread.
#ifndef ORVA_HOST_TLS_CONTEXT_H_
#define ORVA_HOST_TLS_CONTEXT_H_

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orva_host {

class TlsContext {
 public:
  TlsContext(std::string cert_file, std::string key_file);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Reads the certificate chain and the key and checks that they belong
  // together. On failure (false, `*error` set) the context in use, if any,
  // stays in use.
  bool Load(std::string* error);

  // The context for a new connection (null before a successful Load());
  // the connection keeps it as long as it lives.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

  // When the certificate in use expires (its notAfter, seconds since the
  // epoch); 0 before a successful Load().
  int64_t NotAfter() const { return not_after_.load(std::memory_order_relaxed); }

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  const std::string cert_file_;
  const std::string key_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // guarded by mutex_
  std::atomic<int64_t> not_after_{0};
};

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_CONTEXT_H_
