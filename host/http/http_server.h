// The HTTP/1.1 server: one io_context per I/O thread (named "orva-io"), each accepting its own
// connections on one shared listening socket (a descriptor each), and no
// io_context is shared between threads. The listening socket is this process's alone
// (no SO_REUSEPORT): a second host on the same address and port fails to
// start instead of sharing the connections. The I/O threads
// never wait for a module: every module call (but a read its module
// declares non-blocking, while no writer holds its API) and every host task
// that may block goes to a ModuleCaller's workers, and its answer comes back
// to the connection's own thread.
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
//   keep-alive connection is just closed). A module call that has started
//   when the deadline passes runs to its end and its answer is sent; one
//   still waiting for a worker is dropped and answered 408;
// - module calls waiting for a worker: when the caller's queues are full
//   the request is answered 503 with code 1017 at once;
// - the Host header must name this host (AllowedHosts), else 421 with code
//   1018, before the credentials are even looked at;
// - a cap on open connections over all threads, a cap per address on
//   connections without valid credentials, and a share of the cap kept for
//   clients that send valid credentials (ConnectionLimits; 503, code 1011);
//   a connection without valid credentials is closed after 5 s without a
//   request.
#ifndef ORVA_HOST_HTTP_SERVER_H_
#define ORVA_HOST_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/config/server_settings.h"
#include "host/http/allowed_hosts.h"
#include "host/http/connection_limits.h"

namespace orva_host {

class ModuleCaller;
class RouteTable;
class TlsContext;

constexpr uint32_t kHeaderLimitAnonymous = 8 * 1024;
constexpr uint32_t kHeaderLimitAuthenticated = 64 * 1024;
constexpr uint64_t kBodyLimitAnonymous = 16 * 1024;
constexpr uint64_t kBodyLimitAuthenticated = 1024 * 1024;

class HttpServer {
 public:
  explicit HttpServer(ServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens, and gives every thread the listening socket; false
  // with `*error` set when the address cannot be bound.
  bool Listen(std::string* error);
  // The bound port, after Listen().
  uint16_t port() const { return port_; }
  // Starts the threads, which answer with `routes` and `caller` (both must
  // outlive the server); connections are accepted from then on (those that
  // came after Listen() wait until then). With `tls` (which must outlive the
  // server too) every connection speaks TLS with its current certificate; a
  // plain HTTP request is then answered 400 with a note to use https.
  void Start(const RouteTable* routes, ModuleCaller* caller, const TlsContext* tls = nullptr);
  // Graceful stop, callable from any thread: stops accepting, closes idle
  // connections, lets requests in progress finish, then the threads end.
  void Stop();
  // After Stop(): closes every connection at once, also those waiting for
  // a module call, and ends the threads. Callable from any thread.
  void Abort();
  // Waits for the threads to end.
  void Join();
  // Waits at most `timeout` for the threads to end; true when they have.
  bool JoinFor(std::chrono::milliseconds timeout);

 private:
  class IoThread;
  friend class Connection;

  const ServerSettings settings_;
  // Set by Start(), before the threads run.
  const RouteTable* routes_ = nullptr;
  ModuleCaller* caller_ = nullptr;
  const TlsContext* tls_ = nullptr;
  uint16_t port_ = 0;
  ConnectionLimits limits_;
  const AllowedHosts allowed_hosts_;
  std::atomic<bool> stopping_{false};  // set by Stop(): answers say "Connection: close"
  std::vector<std::unique_ptr<IoThread>> io_threads_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_HTTP_SERVER_H_
