// One server connection's byte stream: the TCP socket itself, or TLS over
// it once StartTls() was called. It is a Beast/Asio stream either way, so
// that the HTTP code reads and writes it without knowing which.
//
// Not thread-safe: used on its connection's thread only.
#ifndef ORVA_HOST_SERVER_STREAM_H_
#define ORVA_HOST_SERVER_STREAM_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "host/http/tls_stream.h"

namespace orva_host {

// A TCP socket bound to its I/O thread's io_context by type: its handlers
// run there without the type-erased executor's copies per operation.
using TcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class ServerStream {
 public:
  using executor_type = TcpSocket::executor_type;

  explicit ServerStream(TcpSocket socket) : socket_(std::move(socket)) {}
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // From now on reads and writes go through TLS with `context`, which the
  // stream keeps alive. Call once, before the handshake.
  void StartTls(std::shared_ptr<boost::asio::ssl::context> context) {
    context_ = std::move(context);
    tls_.emplace(socket_, context_->native_handle());
  }
  bool tls() const { return tls_.has_value(); }

  // The TCP socket beneath, for the endpoint, cancel, shutdown and close.
  TcpSocket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The server's handshake, beginning with the client's bytes already read
  // into `buffered` (what detecting TLS read); the handler gets
  // (error_code, bytes of `buffered` used).
  template <typename ConstBuffers, typename Handler>
  void async_handshake(const ConstBuffers& buffered, Handler&& handler) {
    tls_->async_handshake(buffered, std::forward<Handler>(handler));
  }

  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  TcpSocket socket_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<TlsStream<TcpSocket>> tls_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_SERVER_STREAM_H_
