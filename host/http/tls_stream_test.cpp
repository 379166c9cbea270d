/*
 * Runs TlsStream against a real blocking OpenSSL client over loopback TCP. The fixture makes a
 * self-signed certificate for each test, and Run() puts the client on its own thread while the
 * server's asynchronous operations run on the test's thread. The server callbacks only start
 * operations; these complete inside io.run_for(), after the callback has returned. Streams,
 * buffers and results therefore live in the test body, outside the callbacks. Values the client
 * thread writes are checked after Run() has joined it.
 */
#include "host/http/tls_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/http/tls_certificate.h"
#include "host/http/tls_context.h"

namespace orva_host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Writes all of `text` with a blocking OpenSSL client.
void ClientWrite(SSL* ssl, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl, text.data() + done, text.size() - done, &n), 1);
    done += n;
  }
}

// Reads exactly `size` bytes with a blocking OpenSSL client.
std::string ClientRead(SSL* ssl, size_t size) {
  std::string text(size, '\0');
  size_t done = 0;
  while (done < size) {
    size_t n = 0;
    // A failed read ends the loop and the text is cut to what arrived, so the caller's comparison
    // fails instead of the client waiting on.
    if (SSL_read_ex(ssl, &text[done], size - done, &n) != 1) break;
    done += n;
  }
  text.resize(done);
  return text;
}

// A server certificate, an accepted server socket and a blocking OpenSSL
// client on its own thread, which runs `client` after its handshake.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal pointer, because mkdtemp() writes the generated name over the X
    // characters.
    char name[] = "/tmp/orva-tls-stream-XXXXXX";
    dir_ = mkdtemp(name);
    bool created = false;
    std::string error;
    ASSERT_TRUE(EnsureSelfSignedCertificate(dir_ + "/cert.pem", dir_ + "/key.pem",
                                            {"127.0.0.1"}, &created, &error))
        << error;
    context_ = std::make_unique<TlsContext>(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(context_->Load(&error)) << error;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Accepts one connection, starts the client, runs the server's io_context
  // for at most 10 s and joins the client.
  void Run(std::function<void(SSL*)> client, std::function<void(tcp::socket&)> server) {
    asio::io_context io;
    // Port 0 lets the system choose a free port; the client gets the actual one from
    // local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();
    std::thread client_thread([endpoint, client] {
      asio::io_context client_io;
      tcp::socket socket(client_io);
      socket.connect(endpoint);
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, socket.native_handle());
      // When the handshake fails, `client` is skipped and the test notices through the results it
      // left unset.
      if (SSL_connect(ssl) == 1) client(ssl);
      SSL_free(ssl);
      SSL_CTX_free(context);
    });
    tcp::socket socket(io);
    // Blocks until the client has connected, which may happen before this call: the acceptor is
    // already listening, so the connection waits in its queue.
    acceptor.accept(socket);
    server(socket);
    // Returns early once no operation is pending; the 10 seconds only limit a server that is
    // stuck.
    io.run_for(std::chrono::seconds(10));
    client_thread.join();
  }

  // The temporary shared_ptr goes away here, but context_ still owns the same context, since no
  // test loads it again. SSL_new() then takes a reference of its own.
  SSL_CTX* native() { return context_->Current()->native_handle(); }

  // Handshakes `tls`, the first bytes of the client having been read
  // already (as detecting TLS does), then calls `next`.
  void Handshake(tcp::socket& socket, TlsStream<tcp::socket>& tls, std::function<void()> next) {
    // A blocking read of the first 3 bytes. They are gone from the socket afterwards, so the
    // handshake can only succeed if the stream puts them in front of what it receives next.
    asio::read(socket, asio::buffer(prefix_, sizeof prefix_));
    // The stream copies the bytes into its session at once. `next` is captured by value, because
    // this function returns before the handler runs.
    tls.async_handshake(asio::buffer(prefix_, sizeof prefix_),
                        [next](boost::system::error_code ec, size_t used) {
                          ASSERT_FALSE(ec) << ec.message();
                          EXPECT_EQ(used, sizeof(prefix_));
                          next();
                        });
  }

 private:
  std::string dir_;
  std::unique_ptr<TlsContext> context_;
  char prefix_[3] = {};
};

TEST_F(TlsStreamTest, LargeMessagesGoBothWaysInManyRecords) {
  // 200000 bytes are more than one record holds: at 16384 bytes each, the server's echo takes 12
  // full records and a last one of 3392. The 'x' filling only sets the length.
  const std::string sent(200000, 'x');
  std::string echoed;
  std::string received(sent.size(), '\0');
  // Declared outside the callbacks because the stream must outlive the server callback, which
  // returns before any operation completes.
  std::unique_ptr<TlsStream<tcp::socket>> tls;
  Run(
      [&](SSL* ssl) {
        std::string message = sent;
        // A repeating alphabet, so that lost, repeated or swapped records would normally show in
        // the comparison: index 0 is 'a', 25 is 'z', 26 is 'a' again.
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
        ClientWrite(ssl, message);
        echoed = ClientRead(ssl, message.size());
        EXPECT_EQ(echoed, message);
      },
      [&](tcp::socket& socket) {
        tls = std::make_unique<TlsStream<tcp::socket>>(socket, native());
        Handshake(socket, *tls, [&] {
          // Reads the whole message before echoing any of it. The client likewise writes
          // everything before it reads, so the two sides are never both stuck writing.
          asio::async_read(*tls, asio::buffer(received), [&](boost::system::error_code ec, size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_EQ(n, sent.size());
            asio::async_write(*tls, asio::buffer(received),
                              [](boost::system::error_code write_ec, size_t) {
                                EXPECT_FALSE(write_ec) << write_ec.message();
                              });
          });
        });
      });
  EXPECT_EQ(echoed.size(), sent.size());
  // Indexes 0, 1 and 2 of the client's pattern, which shows that the server saw the decrypted
  // text.
  EXPECT_EQ(received.substr(0, 3), "abc");
}

TEST_F(TlsStreamTest, SeveralBuffersOfOneWriteAreOneRecord) {
  int records = 0;
  std::string text;
  std::unique_ptr<TlsStream<tcp::socket>> tls;
  const std::string header = "abc", body = "defgh";
  Run(
      [&](SSL* ssl) {
        // Installed after the client's handshake, so handshake records are not counted. Session
        // tickets that arrive later carry another inner content type and are left out too.
        SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf,
                                     size_t len, SSL*, void* arg) {
          // TLS 1.3: each record's inner content type, application data 23.
          if (!write_p && content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 &&
              *static_cast<const unsigned char*>(buf) == SSL3_RT_APPLICATION_DATA) {
            ++*static_cast<int*>(arg);
          }
        });
        SSL_set_msg_callback_arg(ssl, &records);
        // 3 + 5 = 8 bytes, the joined length of header and body.
        text = ClientRead(ssl, 8);
      },
      [&](tcp::socket& socket) {
        tls = std::make_unique<TlsStream<tcp::socket>>(socket, native());
        Handshake(socket, *tls, [&] {
          const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(body)};
          // Calls async_write_some() directly: async_write() would repeat the call until all is
          // sent and so hide a stream that took only the first buffer.
          tls->async_write_some(pieces, [](boost::system::error_code ec, size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, 8u);
          });
        });
      });
  EXPECT_EQ(text, "abcdefgh");
  // One record for both buffers; the text alone would also match if each had gone out separately.
  EXPECT_EQ(records, 1);
}

TEST_F(TlsStreamTest, RecordsReceivedTogetherAreReadWithoutWaitingForMore) {
  std::unique_ptr<TlsStream<tcp::socket>> tls;
  std::vector<std::string> reads;
  char chunk[64];
  // Holds the read loop so that it can start itself again. It lives outside Run() because the
  // handlers call it after the server callback has returned.
  std::function<void()> read_next;
  Run(
      [&](SSL* ssl) {
        // Two records, then nothing until the server answered both.
        ClientWrite(ssl, "one");
        ClientWrite(ssl, "two");
        // The client sends nothing more until it has the answer. If the second read waited for the
        // socket instead of using bytes already received, both sides would stall.
        EXPECT_EQ(ClientRead(ssl, 2), "ok");
      },
      [&](tcp::socket& socket) {
        tls = std::make_unique<TlsStream<tcp::socket>>(socket, native());
        read_next = [&] {
          // The buffer has room for both messages, yet each read gives one record's plaintext at
          // most, so "one" and "two" arrive separately.
          tls->async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            reads.emplace_back(chunk, n);
            if (reads.size() < 2) return read_next();
            // The explicit size 2 leaves out the literal's terminating zero.
            asio::async_write(*tls, asio::buffer("ok", 2), [](boost::system::error_code, size_t) {});
          });
        };
        Handshake(socket, *tls, [&] {
          // Let both records arrive in one segment before the first read.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          read_next();
        });
      });
  EXPECT_EQ(reads, (std::vector<std::string>{"one", "two"}));
}

// An orderly TLS end and a bare TCP close must read as different errors, so that the reader can
// tell a complete stream from one that was cut off.
TEST_F(TlsStreamTest, TheEndOfTheConnectionSaysHowItEnded) {
  const struct {
    bool close_notify;
    boost::system::error_code expected;
  } cases[] = {
      {true, asio::error::eof},
      {false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close_notify ? "close_notify" : "TCP closed");
    std::unique_ptr<TlsStream<tcp::socket>> tls;
    // Starts as success, so a read handler that never ran fails the comparison as well.
    boost::system::error_code got;
    char chunk[16];
    Run(
        [&](SSL* ssl) {
          if (c.close_notify) SSL_shutdown(ssl);  // sends close_notify, waits for nothing
          // TCP is shut down in both cases; only the close_notify sent before it differs.
          shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        },
        [&](tcp::socket& socket) {
          tls = std::make_unique<TlsStream<tcp::socket>>(socket, native());
          Handshake(socket, *tls, [&] {
            tls->async_read_some(asio::buffer(chunk),
                                 [&](boost::system::error_code ec, size_t) { got = ec; });
          });
        });
    EXPECT_EQ(got, c.expected) << got.message();
  }
}

// Needs no client thread: the client socket only sends bytes and stays open, so the failure has to
// come from OpenSSL and not from a closed connection.
TEST_F(TlsStreamTest, AClientThatSpeaksNoTlsFailsTheHandshake) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket socket(io);
  acceptor.accept(socket);
  // Shaped like a TLS record: five header bytes, the last giving the length 5, then "hello" where
  // a handshake message belongs. The explicit length 10 is needed because the text contains a zero
  // byte and would otherwise end after three. The write is blocking, so the temporary string lives
  // long enough.
  asio::write(client, asio::buffer(std::string("\x16\x03\x01\x00\x05hello", 10)));
  TlsStream<tcp::socket> tls(socket, native());
  boost::system::error_code got;
  bool done = false;
  // With no bytes read beforehand, the first handshake step finds an empty input buffer, and the
  // stream has to receive the record from the socket itself.
  tls.async_handshake(asio::const_buffer(), [&](boost::system::error_code ec, size_t) {
    got = ec;
    done = true;
  });
  io.run_for(std::chrono::seconds(10));
  // Tells a handler that never ran apart from one that ran with the wrong error.
  ASSERT_TRUE(done);
  // Compares the category only, since the exact reason is OpenSSL's choice. It also rules out
  // stream_truncated, which belongs to a different category.
  EXPECT_EQ(&got.category(), &asio::error::get_ssl_category()) << got.message();
}

}  // namespace
}  // namespace orva_host
