// The HTTP/1.1 server: one io_context per thread, each with its own
// SO_REUSEPORT acceptor on the same address and port, so the kernel spreads
// connections and no io_context is shared between threads.
//
// Limits, each breach answered with a JSON error and a log line, then the
// connection is closed:
// - request header: kHeaderLimitAnonymous bytes until the connection has
//   once sent valid credentials, then kHeaderLimitAuthenticated (431,
//   code 1008);
// - request body, chunked or not: kBodyLimitAnonymous bytes without valid
//   credentials in the request, kBodyLimitAuthenticated with them (413,
//   code 1008);
// - a deadline for the whole request, from waiting for it to the last byte
//   of the answer (408, code 1010, when part of a request had come; an idle
//   keep-alive connection is just closed);
// - a cap on open connections over all threads (503, code 1011).
#ifndef ORVA_HOST_HTTP_SERVER_H_
#define ORVA_HOST_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva_host {

class Router;

class TlsContext;

struct ServerSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 8080;  // 0: any free port
  int threads = 1;
  int max_connections = 256;
  std::chrono::seconds request_timeout{10};
  // When set, every connection speaks TLS with its current certificate
  // (must outlive the server); a plain HTTP request is answered 400 with a
  // note to use https.
  const TlsContext* tls = nullptr;
};

constexpr uint32_t kHeaderLimitAnonymous = 8 * 1024;
constexpr uint32_t kHeaderLimitAuthenticated = 64 * 1024;
constexpr uint64_t kBodyLimitAnonymous = 16 * 1024;
constexpr uint64_t kBodyLimitAuthenticated = 1024 * 1024;

class HttpServer {
 public:
  HttpServer(ServerSettings settings, Router* router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on every thread's acceptor; false with `*error` set
  // when the address cannot be bound.
  bool Listen(std::string* error);
  // The bound port, after Listen().
  uint16_t port() const { return port_; }
  // Starts the threads; connections are accepted from then on.
  void Start();
  // Graceful stop, callable from any thread: stops accepting, closes idle
  // connections, lets requests in progress finish, then the threads end.
  void Stop();
  // Waits for the threads to end.
  void Join();

 private:
  class Worker;
  friend class Connection;

  const ServerSettings settings_;
  Router* const router_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};  // set by Stop(): answers say "Connection: close"
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_HTTP_SERVER_H_
