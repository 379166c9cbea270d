// One TLS connection's OpenSSL state between the records on the wire and
// the plaintext of the HTTP code. OpenSSL reads the records the socket
// received from an input buffer and writes the records it makes to an
// output buffer (a BIO of its own over both, no socket I/O inside OpenSSL);
// TlsStream moves the bytes between those buffers and the socket.
//
// Each call runs one OpenSSL operation as far as the received bytes allow
// and says what it needs next. After every call the records in Output()
// must be sent before the outcome is acted on.
//
// Not thread-safe: one connection's thread only, one operation at a time.
#ifndef ORVA_HOST_TLS_SESSION_H_
#define ORVA_HOST_TLS_SESSION_H_

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace orva_host {

class TlsSession {
 public:
  // A server session with `context`'s settings; SSL holds its own reference
  // to the context, so the context may be dropped afterwards.
  explicit TlsSession(SSL_CTX* context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Next {
    kDone,    // finished: `*transferred` holds the plaintext bytes (read or written)
    kRead,    // needs more bytes from the peer: receive into InputSpace(), then call again
    kFailed,  // `*ec` holds why; the connection is of no further use
  };

  Next Handshake(boost::system::error_code* ec);
  // Plaintext into `data` (at most `size` bytes, one record's at most).
  Next Read(void* data, size_t size, size_t* transferred, boost::system::error_code* ec);
  // `size` bytes of `data` as one record (at most kMaxRecordPlaintext).
  Next Write(const void* data, size_t size, size_t* transferred, boost::system::error_code* ec);

  static constexpr size_t kMaxRecordPlaintext = 16 * 1024;

  // Bytes the peer sent before the session began (read while detecting TLS).
  void Prepend(boost::asio::const_buffer bytes);
  // Where bytes from the socket go; call Received() with the count.
  boost::asio::mutable_buffer InputSpace();
  void Received(size_t count) { input_end_ += count; }

  // The records to send; Sent() once they are.
  boost::asio::const_buffer Output() const { return {output_.data(), output_.size()}; }
  bool HasOutput() const { return !output_.empty(); }
  void Sent() { output_.clear(); }

 private:
  Next Outcome(int result, boost::system::error_code* ec);
  static int BioRead(BIO* bio, char* data, size_t size, size_t* read);
  static int BioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static long BioControl(BIO* bio, int command, long number, void* pointer);
  static const BIO_METHOD* BioMethod();

  SSL* ssl_ = nullptr;
  void ReserveInput(size_t size);

  std::unique_ptr<unsigned char[]> input_;  // not zero-filled: written before read
  size_t input_capacity_ = 0;
  size_t input_begin_ = 0;  // [begin, end): received, not yet taken by OpenSSL
  size_t input_end_ = 0;
  std::vector<unsigned char> output_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_SESSION_H_
