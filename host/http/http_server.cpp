#include "host/http/http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <optional>
#include <thread>

#include "host/api/module_caller.h"
#include "host/http/route_table.h"
#include "host/http/server_stream.h"
#include "host/http/tls_context.h"
#include "host/http/tls_headers.h"
#include "host/wire/response_bytes.h"

namespace orva_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Typed on the io_context, as the connections' sockets (TcpSocket) are.
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

namespace {

// How often each thread looks for connections past their deadline.
constexpr auto kTick = std::chrono::milliseconds(250);
// After an error answer the connection reads (and drops) what the client is
// still sending for a moment, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerMaxBytes = 1 << 20;
constexpr size_t kLingerChunk = 4096;
constexpr size_t kReadBufferLimit = kHeaderLimitAuthenticated + 16 * 1024;
// Refused connections being answered at once on one thread; beyond this a
// flood is simply closed.
constexpr int kMaxRejectsInFlight = 64;
// A connection that has not sent valid credentials is closed when no byte of
// its next request came for this long (at most the request deadline).
constexpr auto kUnauthenticatedIdle = std::chrono::seconds(5);
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// An answer's body up to this size is copied behind its header, so that the
// answer is one buffer; a larger one (a page's file) is written from where
// it is, as a second buffer of the same write.
constexpr size_t kInlineBodyLimit = 4096;

bool IsHttpError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

std::string PeerText(const asio::ip::address& peer) { return peer.to_string(); }

}  // namespace

class Connection;

class HttpServer::IoThread {
 public:
  explicit IoThread(HttpServer* server)
      : server_(server),
        ioc_(1),
        acceptor_(ioc_.get_executor()),
        ticker_(ioc_.get_executor()),
        accept_pause_(ioc_.get_executor()) {}

  bool Listen(const tcp::endpoint& endpoint, std::string* error);
  // Accepts on `first`'s listening socket too (a descriptor of its own).
  bool Share(IoThread& first, std::string* error);
  // On this I/O thread: a connection accepted for it.
  void Admit(TcpSocket socket);
  uint16_t LocalPort() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  void Start() {
    if (acceptor_.is_open()) Accept();
    Tick();
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
      pthread_setname_np(pthread_self(), "orva-io");
      ioc_.run();
      ended.set_value();
    });
  }
  void Stop() {
    asio::post(ioc_, [this] { StopNow(); });
  }
  void Abort() {
    asio::post(ioc_, [this] { AbortNow(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool WaitUntil(Clock::time_point deadline) {
    return !ended_.valid() || ended_.wait_until(deadline) == std::future_status::ready;
  }

  void Add(Connection* connection);
  void Remove(Connection* connection);
  // From the moment Stop() is called, on any thread.
  bool stopping() const { return server_->stopping_.load(std::memory_order_relaxed); }
  const RouteTable* routes() const { return server_->routes_; }
  const TlsContext* tls() const { return server_->tls_; }
  ModuleCaller* caller() const { return server_->caller_; }
  const ServerSettings& settings() const { return server_->settings_; }
  ConnectionLimits& limits() const { return server_->limits_; }
  const AllowedHosts& allowed_hosts() const { return server_->allowed_hosts_; }
  void RejectDone() { --rejects_in_flight_; }

 private:
  void Accept();
  void Tick();
  void StopNow();
  void AbortNow();

  HttpServer* const server_;
  // Declared before the io_context: connections still queued when it is
  // destroyed unlink themselves from this list.
  Connection* head_ = nullptr;
  bool stopped_ = false;  // StopNow() ran on this thread
  int rejects_in_flight_ = 0;
  asio::io_context ioc_;
  Acceptor acceptor_;
  Timer ticker_;
  Timer accept_pause_;
  std::thread thread_;
  std::future<void> ended_;
};

// One client connection, owned by the handlers of its pending operation;
// lives on one I/O thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `admission`: what ConnectionLimits said of it (for `key`, its peer's).
  Connection(HttpServer::IoThread* io_thread, TcpSocket socket, asio::ip::address peer,
             std::string key, ConnectionLimits::Admission admission)
      : io_thread_(io_thread),
        stream_(std::move(socket)),
        socket_(stream_.socket()),
        peer_(std::move(peer)),
        key_(std::move(key)),
        buffer_(kReadBufferLimit),
        counted_(admission != ConnectionLimits::Admission::kRefused),
        probation_(admission == ConnectionLimits::Admission::kOnProbation) {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Write() writes at once what the socket takes; it must never wait.
    if (io_thread_->tls() == nullptr) socket_.non_blocking(true, ec);
    io_thread_->Add(this);
  }
  ~Connection() {
    io_thread_->Remove(this);
    if (counted_) {
      io_thread_->limits().Closed(key_, authenticated_);
    } else {
      io_thread_->RejectDone();
    }
  }

  void Start() {
    if (io_thread_->tls() == nullptr) return ReadRequest();
    deadline_ = Clock::now() + io_thread_->settings().request_timeout;
    beast::async_detect_ssl(socket_, buffer_,
                            [self = shared_from_this()](beast::error_code ec, bool is_tls) {
                              self->OnDetected(ec, is_tls);
                            });
  }

  // Answers 503 and closes: the connection cap is reached.
  void StartRejected() {
    syslog(LOG_WARNING, "too many connections: refused %s", PeerText(peer_).c_str());
    Fail(kTooManyConnections, 0);
  }

  void CheckDeadline(Clock::time_point now) {
    if (phase_ == Phase::kClosed || now < deadline_) return;
    if (phase_ == Phase::kCalling) {
      // A call that has started runs to its end; one still waiting is dropped.
      if (!ticket_->Abandon()) return;
      syslog(LOG_WARNING, "request from %s timed out waiting for a worker",
             PeerText(peer_).c_str());
      return Fail(kRequestTimeout, 0);
    }
    if (phase_ == Phase::kReading) {
      // Past the short idle time of an unauthenticated connection, a request
      // that has begun gets the rest of its deadline.
      if (parser_ && parser_->got_some() && now < request_deadline_) {
        deadline_ = request_deadline_;
        return;
      }
      timed_out_ = true;
      deadline_ = now + kLingerTime;
      beast::error_code ec;
      socket_.cancel(ec);
      return;
    }
    Close();
  }

  void OnStop() {
    if (phase_ == Phase::kReading && (!parser_ || !parser_->got_some())) Close();
  }

  void Close() {
    phase_ = Phase::kClosed;
    beast::error_code ec;
    socket_.close(ec);
  }

  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class Phase { kReading, kCalling, kWriting, kLingering, kClosed };

  // On a TLS port: a TLS client speaks first with a ClientHello; plain HTTP
  // gets a plain answer saying to use https.
  void OnDetected(beast::error_code ec, bool is_tls) {
    if (ec) return Close();
    if (!is_tls) {
      syslog(LOG_INFO, "plain HTTP from %s on the TLS port", PeerText(peer_).c_str());
      response_ = PlainHttpOnTlsPortAnswer();
      deadline_ = Clock::now() + kLingerTime;
      return Write(true);
    }
    std::shared_ptr<asio::ssl::context> context = io_thread_->tls()->Current();
    stream_.StartTls(std::move(context));
    stream_.async_handshake(buffer_.data(),
                            [self = shared_from_this()](beast::error_code ec, size_t used) {
                              self->buffer_.consume(used);
                              if (ec) {
                                syslog(LOG_INFO, "TLS handshake with %s failed: %s",
                                       PeerText(self->peer_).c_str(), ec.message().c_str());
                                return self->Close();
                              }
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    if (io_thread_->stopping()) return Close();
    parser_.emplace();
    parser_->header_limit(authenticated_ ? kHeaderLimitAuthenticated : kHeaderLimitAnonymous);
    // Lowered once the header shows whether the request is authenticated.
    parser_->body_limit(kBodyLimitAuthenticated);
    phase_ = Phase::kReading;
    timed_out_ = false;
    const Clock::time_point now = Clock::now();
    const auto timeout = io_thread_->settings().request_timeout;
    request_deadline_ = now + timeout;
    deadline_ = authenticated_ ? request_deadline_
                               : now + std::min<Clock::duration>(timeout, kUnauthenticatedIdle);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (!HostAllowed()) {
      syslog(LOG_WARNING, "request from %s for another host refused", PeerText(peer_).c_str());
      return Fail(kMisdirected, 0);
    }
    credentials_ = io_thread_->routes()->Authenticate(parser_->get(), peer_);
    if (credentials_.Authenticated() && !authenticated_) {
      authenticated_ = true;
      probation_ = false;
      io_thread_->limits().Authenticated(key_);
    }
    if (probation_) {
      syslog(LOG_WARNING, "too many connections without credentials: refused %s",
             PeerText(peer_).c_str());
      return Fail(kTooManyConnections, 0);
    }
    const uint64_t limit =
        credentials_.Authenticated() ? kBodyLimitAuthenticated : kBodyLimitAnonymous;
    parser_->body_limit(limit);
    const auto length = parser_->content_length();
    if (length && *length > limit) {
      syslog(LOG_WARNING, "request body from %s too large: %llu bytes", PeerText(peer_).c_str(),
             static_cast<unsigned long long>(*length));
      return Fail(kTooLarge, 0);
    }
    if (parser_->is_done()) return Serve();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      phase_ = Phase::kWriting;
      asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->phase_ = Phase::kReading;
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // HTTP/1.0 may leave the Host header out; a browser never does.
  bool HostAllowed() const {
    const auto& header = parser_->get();
    const auto host = header.find(http::field::host);
    if (host == header.end()) return header.version() < 11;
    return io_thread_->allowed_hosts().Allows(
        std::string_view(host->value().data(), host->value().size()));
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Serve();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (timed_out_) {
      if (!parser_->got_some()) return Close();
      syslog(LOG_WARNING, "request from %s timed out", PeerText(peer_).c_str());
      return Fail(kRequestTimeout, 0);
    }
    if (ec == http::error::header_limit) {
      syslog(LOG_WARNING, "request header from %s too large", PeerText(peer_).c_str());
      return Fail(kTooLarge, 431);
    }
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
      syslog(LOG_WARNING, "request body from %s too large", PeerText(peer_).c_str());
      return Fail(kTooLarge, 0);
    }
    if (ec != http::error::end_of_stream && ec != http::error::partial_message && IsHttpError(ec)) {
      syslog(LOG_WARNING, "malformed request from %s: %s", PeerText(peer_).c_str(),
             ec.message().c_str());
      return Fail(kBadRequest, 0);
    }
    Close();
  }

  void Serve() {
    response_ = HttpResponse();
    // Empty until a handler defers the request; not a ModuleCall, whose
    // parameters object would be made for every request.
    BlockingWork work(std::in_place_type<HostTask>);
    if (io_thread_->routes()->Handle(parser_->get(), credentials_, peer_, &response_, &work) ==
        Handled::kDeferred) {
      return StartCall(std::move(work));
    }
    Answer();
  }

  void StartCall(BlockingWork work) {
    ModuleCall* call = std::get_if<ModuleCall>(&work);
    if (call != nullptr && io_thread_->settings().reads_on_io_threads) {
      response_ = HttpResponse();
      if (io_thread_->caller()->TryReadAtOnce(call, &response_)) return Answer();
    }
    phase_ = Phase::kCalling;
    ticket_ = std::make_shared<CallTicket>();
    // Keeps this thread's io_context running until the answer is back.
    auto home = asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
    const bool queued = io_thread_->caller()->Submit(
        std::move(work), ticket_,
        [self = shared_from_this(), home](std::optional<HttpResponse> answer) mutable {
          asio::post(home, [self = std::move(self), answer = std::move(answer)]() mutable {
            self->OnCallDone(std::move(answer));
          });
        });
    if (queued) return;
    syslog(LOG_WARNING, "no worker free for a call from %s: answered busy",
           PeerText(peer_).c_str());
    ticket_.reset();
    response_ = HttpResponse();
    SetErrorAnswer(kBusy, &response_);
    Answer();
  }

  void OnCallDone(std::optional<HttpResponse> answer) {
    if (phase_ != Phase::kCalling || !answer) return;  // timed out or closed meanwhile
    ticket_.reset();
    response_ = std::move(*answer);
    Answer();
  }

  void Answer() {
    const HttpRequest& request = parser_->get();
    // The answer to HEAD is that to GET without its body: sent anyway, the
    // body would be read as the start of the next answer.
    omit_body_ = request.method() == http::verb::head;
    response_.version(request.version());
    const bool keep_alive = request.keep_alive() && !io_thread_->stopping();
    response_.keep_alive(keep_alive);
    Write(!keep_alive);
  }

  // Answers `error` (with `status` instead of the code's own when non-zero)
  // and closes.
  void Fail(HostError error, unsigned status) {
    omit_body_ = false;  // the connection closes after it
    response_ = HttpResponse();
    SetErrorAnswer(error, &response_);
    if (status != 0) response_.result(status);
    response_.keep_alive(false);
    deadline_ = Clock::now() + kLingerTime;
    Write(true);
  }

  // Writes response_ from a buffer of this connection's that keeps its
  // capacity from answer to answer. Over plain TCP what the socket takes at
  // once is written at once (all of an answer, nearly always), and only the
  // rest goes through an asynchronous write.
  void Write(bool close_after) {
    phase_ = Phase::kWriting;
    close_after_ = close_after;
    if (stream_.tls()) SecureOverTls(&response_);
    out_.clear();
    AppendResponseHead(response_, &out_);
    static const std::string kNoBody;
    const std::string& body = omit_body_ ? kNoBody : response_.body();
    std::array<asio::const_buffer, 2> buffers;
    // Over TLS always one buffer, which TlsStream encrypts where it is
    // (several buffers it would first copy into one).
    if (body.size() <= kInlineBodyLimit || stream_.tls()) {
      out_.append(body);
      buffers = {asio::buffer(out_), asio::const_buffer()};
    } else {
      buffers = {asio::buffer(out_), asio::buffer(body)};
    }
    // A TLS port's sockets are left in blocking mode for their stream, also
    // for the plain answer to plain HTTP there: written asynchronously only.
    if (!stream_.tls() && socket_.non_blocking()) {
      beast::error_code ec;
      size_t written = socket_.write_some(buffers, ec);
      if (ec && ec != asio::error::would_block) return Close();
      if (written == buffers[0].size() + buffers[1].size()) return Written();
      const size_t head = std::min(written, buffers[0].size());
      buffers[0] += head;
      buffers[1] += written - head;
    }
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Written();
    });
  }

  void Written() {
    if (close_after_) return Linger();
    credentials_ = Credentials();
    ReadRequest();
  }

  void Linger() {
    phase_ = Phase::kLingering;
    deadline_ = Clock::now() + kLingerTime;
    lingered_ = 0;
    beast::error_code ec;
    socket_.shutdown(TcpSocket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(kLingerChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerMaxBytes) return self->Close();
                              self->Drain();
                            });
  }

  HttpServer::IoThread* const io_thread_;
  ServerStream stream_;
  TcpSocket& socket_;  // beneath stream_
  const asio::ip::address peer_;
  const std::string key_;  // the peer's key in ConnectionLimits
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse response_;
  std::string out_;                     // response_'s bytes while kWriting
  std::shared_ptr<CallTicket> ticket_;  // while kCalling
  Credentials credentials_;
  Clock::time_point deadline_;
  Clock::time_point request_deadline_;
  Phase phase_ = Phase::kReading;
  size_t lingered_ = 0;
  const bool counted_;
  bool probation_;              // must send valid credentials in its first request
  bool authenticated_ = false;  // the connection once sent valid credentials
  bool timed_out_ = false;
  bool close_after_ = false;
  bool omit_body_ = false;  // the request was HEAD
};

bool HttpServer::IoThread::Listen(const tcp::endpoint& endpoint, std::string* error) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: a port in TIME_WAIT may be taken again, a port
  // another process listens on may not (no SO_REUSEPORT, which would let
  // a second host share this one's connections).
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + endpoint.address().to_string() + ":" +
             std::to_string(endpoint.port()) + ": " + ec.message();
    if (ec == asio::error::address_in_use) *error += " (another host or program listens there)";
    return false;
  }
  return true;
}

void HttpServer::IoThread::Add(Connection* connection) {
  connection->next = head_;
  if (head_ != nullptr) head_->prev = connection;
  head_ = connection;
}

void HttpServer::IoThread::Remove(Connection* connection) {
  if (connection->prev != nullptr) connection->prev->next = connection->next;
  if (connection->next != nullptr) connection->next->prev = connection->prev;
  if (head_ == connection) head_ = connection->next;
}

bool HttpServer::IoThread::Share(IoThread& first, std::string* error) {
  beast::error_code ec;
  const tcp::endpoint endpoint = first.acceptor_.local_endpoint(ec);
  const int fd = ec ? -1 : fcntl(first.acceptor_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) acceptor_.assign(endpoint.protocol(), fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0) close(fd);
    *error = "cannot share the listening socket: " +
             (fd < 0 ? std::string(strerror(errno)) : ec.message());
    return false;
  }
  return true;
}

void HttpServer::IoThread::Accept() {
  // Every I/O thread accepts on the one listening socket for itself: an idle
  // thread stays asleep while busy ones take the new connections, as with
  // one socket shared by worker processes.
  acceptor_.async_accept([this](beast::error_code ec, TcpSocket socket) {
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, typically: try again shortly instead of spinning.
      syslog(LOG_ERR, "accept failed: %s", ec.message().c_str());
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      accept_pause_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopped_) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void HttpServer::IoThread::Admit(TcpSocket socket) {
  if (stopped_) return;
  beast::error_code ec;
  asio::ip::address peer = socket.remote_endpoint(ec).address();
  if (ec) return;  // gone already
  std::string key = LoginThrottle::AddressKey(peer);
  const ConnectionLimits::Admission admission = limits().Admit(key);
  if (admission != ConnectionLimits::Admission::kRefused) {
    std::make_shared<Connection>(this, std::move(socket), std::move(peer), std::move(key),
                                 admission)
        ->Start();
  } else if (rejects_in_flight_ < kMaxRejectsInFlight) {
    ++rejects_in_flight_;
    std::make_shared<Connection>(this, std::move(socket), std::move(peer), std::move(key),
                                 admission)
        ->StartRejected();
  }
}

void HttpServer::IoThread::Tick() {
  ticker_.expires_after(kTick);
  ticker_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const Clock::time_point now = Clock::now();
    for (Connection* c = head_; c != nullptr;) {
      Connection* next = c->next;
      c->CheckDeadline(now);
      c = next;
    }
    if (stopped_ && head_ == nullptr) return;
    Tick();
  });
}

void HttpServer::IoThread::StopNow() {
  stopped_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  accept_pause_.cancel();
  for (Connection* c = head_; c != nullptr; c = c->next) c->OnStop();
}

void HttpServer::IoThread::AbortNow() {
  StopNow();
  for (Connection* c = head_; c != nullptr; c = c->next) c->Close();
  ioc_.stop();
}

HttpServer::HttpServer(ServerSettings settings)
    : settings_(std::move(settings)),
      limits_(ConnectionLimits::ForCap(settings_.max_connections)),
      allowed_hosts_(settings_.address, settings_.host_names) {
  const int threads = settings_.threads > 0 ? settings_.threads : 1;
  for (int i = 0; i < threads; ++i) io_threads_.push_back(std::make_unique<IoThread>(this));
}

HttpServer::~HttpServer() {
  Stop();
  Join();
}

bool HttpServer::Listen(std::string* error) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings_.address, ec);
  if (ec) {
    *error = "not an IP address: " + settings_.address;
    return false;
  }
  const tcp::endpoint endpoint(address, settings_.port);
  if (!io_threads_.front()->Listen(endpoint, error)) return false;
  for (size_t i = 1; i < io_threads_.size(); ++i) {
    if (!io_threads_[i]->Share(*io_threads_.front(), error)) return false;
  }
  port_ = io_threads_.front()->LocalPort();
  return true;
}

void HttpServer::Start(const RouteTable* routes, ModuleCaller* caller, const TlsContext* tls) {
  routes_ = routes;
  caller_ = caller;
  tls_ = tls;
  for (auto& io_thread : io_threads_) io_thread->Start();
}

void HttpServer::Stop() {
  stopping_.store(true, std::memory_order_relaxed);
  for (auto& io_thread : io_threads_) io_thread->Stop();
}

void HttpServer::Abort() {
  for (auto& io_thread : io_threads_) io_thread->Abort();
}

void HttpServer::Join() {
  for (auto& io_thread : io_threads_) io_thread->Join();
}

bool HttpServer::JoinFor(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (auto& io_thread : io_threads_) {
    if (!io_thread->WaitUntil(deadline)) return false;
  }
  Join();
  return true;
}

}  // namespace orva_host
