// TLS over a connected TCP socket as a Beast/Asio stream: the server's
// handshake, then reads and writes of plaintext. OpenSSL works on the
// session's buffers (TlsSession) and every byte goes through the socket's
// own asynchronous operations, so a request costs the same system calls as
// over plain TCP and one record goes out in one send.
//
// Unlike Asio's ssl::stream: one operation at a time (a read and a write
// may not be pending together), a write of several buffers is joined into
// one record, and no shutdown (close_notify) is offered. A peer that closes
// TCP without close_notify reads as ssl::error::stream_truncated, one that
// sends close_notify as asio::error::eof.
//
// Not thread-safe: used on its socket's thread only. The socket must
// outlive the stream.
#ifndef ORVA_HOST_TLS_STREAM_H_
#define ORVA_HOST_TLS_STREAM_H_

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/http/tls_session.h"

namespace orva_host {

template <typename Socket>
class TlsStream {
 public:
  using executor_type = typename Socket::executor_type;

  TlsStream(Socket& socket, SSL_CTX* context) : socket_(socket), session_(context) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  // The server's handshake, beginning with the client's bytes already read
  // into `buffered`; the handler gets (error_code, bytes of `buffered`
  // used), which is all of them: what follows the handshake in them is
  // kept for the first read.
  template <typename ConstBuffers, typename Handler>
  void async_handshake(const ConstBuffers& buffered, Handler&& handler) {
    size_t used = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffered);
         it != boost::asio::buffer_sequence_end(buffered); ++it) {
      session_.Prepend(*it);
      used += boost::asio::const_buffer(*it).size();
    }
    Start(
        [used](TlsSession& session, boost::system::error_code* ec, size_t* transferred) {
          *transferred = used;
          return session.Handshake(ec);
        },
        std::forward<Handler>(handler));
  }

  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && target.size() == 0; ++it) {
      target = *it;
    }
    Start(
        [target](TlsSession& session, boost::system::error_code* ec, size_t* transferred) {
          if (target.size() == 0) {
            *transferred = 0;
            return TlsSession::Next::kDone;
          }
          return session.Read(target.data(), target.size(), transferred, ec);
        },
        std::forward<Handler>(handler));
  }

  // Writes at most one record's worth (TlsSession::kMaxRecordPlaintext) of
  // `buffers`, several buffers joined.
  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::asio::const_buffer source = Flatten(buffers);
    Start(
        [source](TlsSession& session, boost::system::error_code* ec, size_t* transferred) {
          if (source.size() == 0) {
            *transferred = 0;
            return TlsSession::Next::kDone;
          }
          return session.Write(source.data(), source.size(), transferred, ec);
        },
        std::forward<Handler>(handler));
  }

 private:
  // Runs `step` until it is done or failed, sending what it writes and
  // receiving what it needs; then calls the handler with (error, bytes).
  template <typename Step, typename Handler>
  class Op {
   public:
    Op(TlsStream* stream, Step step, Handler handler)
        : stream_(stream), step_(std::move(step)), handler_(std::move(handler)) {}

    using executor_type = boost::asio::associated_executor_t<Handler, TlsStream::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler_, stream_->socket_.get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler_);
    }

    void Run(bool is_continuation) {
      next_ = step_(stream_->session_, &ec_, &transferred_);
      if (stream_->session_.HasOutput()) {
        sending_ = true;
        return boost::asio::async_write(stream_->socket_, stream_->session_.Output(),
                                        std::move(*this));
      }
      Proceed(is_continuation);
    }

    // A send or a receive of the socket is done.
    void operator()(boost::system::error_code ec, size_t count) {
      TlsSession& session = stream_->session_;
      if (sending_) {
        sending_ = false;
        session.Sent();
        if (ec) return Finish(ec, 0);
        return Proceed(true);
      }
      if (ec == boost::asio::error::eof) ec = boost::asio::ssl::error::stream_truncated;
      if (ec) return Finish(ec, 0);
      session.Received(count);
      Run(true);
    }

   private:
    void Proceed(bool is_continuation) {
      switch (next_) {
        case TlsSession::Next::kRead:
          return stream_->socket_.async_read_some(stream_->session_.InputSpace(),
                                                  std::move(*this));
        case TlsSession::Next::kDone:
          ec_ = {};
          break;
        case TlsSession::Next::kFailed:
          transferred_ = 0;
          break;
      }
      if (is_continuation) return Finish(ec_, transferred_);
      // Never call the handler from within the call that started the operation.
      const executor_type executor = get_executor();
      boost::asio::post(executor,
                        boost::beast::bind_front_handler(std::move(handler_), ec_, transferred_));
    }

    void Finish(boost::system::error_code ec, size_t count) { handler_(ec, count); }

    TlsStream* stream_;
    Step step_;
    Handler handler_;
    TlsSession::Next next_ = TlsSession::Next::kFailed;
    boost::system::error_code ec_;
    size_t transferred_ = 0;
    bool sending_ = false;
  };

  template <typename Step, typename Handler>
  void Start(Step step, Handler&& handler) {
    using Decayed = std::decay_t<Handler>;
    Op<Step, Decayed>(this, std::move(step), Decayed(std::forward<Handler>(handler))).Run(false);
  }

  // One buffer as it is; several copied into one, up to a record's worth.
  template <typename ConstBuffers>
  boost::asio::const_buffer Flatten(const ConstBuffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    boost::asio::const_buffer first(*it);
    auto rest = it;
    ++rest;
    while (rest != end && boost::asio::const_buffer(*rest).size() == 0) ++rest;
    if (rest == end || first.size() >= TlsSession::kMaxRecordPlaintext) {
      return {first.data(), std::min(first.size(), TlsSession::kMaxRecordPlaintext)};
    }
    joined_.clear();
    for (; it != end && joined_.size() < TlsSession::kMaxRecordPlaintext; ++it) {
      const boost::asio::const_buffer piece(*it);
      const size_t take =
          std::min(piece.size(), TlsSession::kMaxRecordPlaintext - joined_.size());
      const auto* bytes = static_cast<const unsigned char*>(piece.data());
      joined_.insert(joined_.end(), bytes, bytes + take);
    }
    return {joined_.data(), joined_.size()};
  }

  Socket& socket_;
  TlsSession session_;
  std::vector<unsigned char> joined_;  // several buffers of one write, joined
};

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_STREAM_H_
