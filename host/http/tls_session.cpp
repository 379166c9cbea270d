/*
 * Runs OpenSSL's server side purely on memory. Received bytes enter the input buffer through
 * Prepend() or InputSpace() and Received(); OpenSSL pulls them out in BioRead() and appends its
 * own records to the output buffer in BioWrite(). Handshake(), Read() and Write() each make one
 * OpenSSL call, and Outcome() turns its result into the next step for the caller. An empty input
 * buffer is reported as a retry, never as the end of the connection, so the caller has to detect a
 * closed socket itself.
 */
#include "host/http/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <new>

namespace orva_host {

namespace {

// A whole record with its header and the largest AEAD expansion, so that
// one receive can take in what one record needs.
constexpr size_t kInputSize = TlsSession::kMaxRecordPlaintext + 512;

// OpenSSL expects an empty error queue before each call; emptying an empty
// queue costs more than looking at it.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

const BIO_METHOD* TlsSession::BioMethod() {
  // Built once, on first use, and shared by all sessions; C++ makes this initialisation
  // thread-safe. A null result is kept too, and each later session then fails in its constructor.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orva TLS buffers");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_read_ex(m, &TlsSession::BioRead);
    BIO_meth_set_write_ex(m, &TlsSession::BioWrite);
    BIO_meth_set_ctrl(m, &TlsSession::BioControl);
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// A failure leaves ssl_ null, which Handshake() reports as no_memory. Read() and Write() do not
// check for it, so they may only follow a successful handshake.
TlsSession::TlsSession(SSL_CTX* context) {
  const BIO_METHOD* method = BioMethod();
  if (method == nullptr || context == nullptr) return;
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // The BIO callbacks find their buffers through this raw pointer, so the session must stay at its
  // address; the deleted copy operations also rule out moving.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways; SSL frees it
  SSL_set_accept_state(ssl_);
  // The input buffer holds whatever the socket gave; OpenSSL takes it in
  // one read instead of a record header and then its body.
  SSL_set_read_ahead(ssl_, 1);
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsSession::ReserveInput(size_t size) {
  if (input_capacity_ >= size) return;
  std::unique_ptr<unsigned char[]> larger(new unsigned char[size]);  // no zero-fill
  // Copies from offset 0, including bytes already consumed, so that input_begin_ and input_end_
  // stay valid in the new buffer.
  if (input_end_ > 0) std::memcpy(larger.get(), input_.get(), input_end_);
  input_ = std::move(larger);
  input_capacity_ = size;
}

void TlsSession::Prepend(boost::asio::const_buffer bytes) {
  if (bytes.size() == 0) return;
  // For 3 detected bytes this reserves the full 16384 + 512 = 16896, so the first InputSpace()
  // need not allocate again.
  ReserveInput(std::max(kInputSize, input_end_ + bytes.size()));
  std::memcpy(input_.get() + input_end_, bytes.data(), bytes.size());
  input_end_ += bytes.size();
}

boost::asio::mutable_buffer TlsSession::InputSpace() {
  // OpenSSL asks for more only after BioRead() found nothing left, so at that point both offsets
  // return to 0 and the whole buffer is free.
  if (input_begin_ == input_end_) input_begin_ = input_end_ = 0;
  ReserveInput(kInputSize);
  return {input_.get() + input_end_, input_capacity_ - input_end_};
}

TlsSession::Next TlsSession::Handshake(boost::system::error_code* ec) {
  if (ssl_ == nullptr) {
    *ec = boost::asio::error::no_memory;
    return Next::kFailed;
  }
  ClearErrors();
  return Outcome(SSL_do_handshake(ssl_), ec);
}

TlsSession::Next TlsSession::Read(void* data, size_t size, size_t* transferred,
                                  boost::system::error_code* ec) {
  ClearErrors();
  const Next next = Outcome(SSL_read_ex(ssl_, data, size, transferred), ec);
  if (next != Next::kDone) *transferred = 0;
  return next;
}

TlsSession::Next TlsSession::Write(const void* data, size_t size, size_t* transferred,
                                   boost::system::error_code* ec) {
  ClearErrors();
  const Next next = Outcome(SSL_write_ex(ssl_, data, size, transferred), ec);
  if (next != Next::kDone) *transferred = 0;
  return next;
}

TlsSession::Next TlsSession::Outcome(int result, boost::system::error_code* ec) {
  if (result == 1) return Next::kDone;
  // Must run before ERR_get_error() below, because SSL_get_error() looks at the error queue to
  // classify the failure.
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return Next::kRead;
  if (error == SSL_ERROR_ZERO_RETURN) {
    *ec = boost::asio::error::eof;  // the peer's close_notify
    return Next::kFailed;
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    *ec = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  } else {
    *ec = boost::asio::ssl::error::stream_truncated;
  }
  return Next::kFailed;
}

int TlsSession::BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t available = session->input_end_ - session->input_begin_;
  if (available == 0) {
    // The retry flag is what makes SSL_get_error() answer SSL_ERROR_WANT_READ, and so Outcome()
    // answer kRead; without it an empty buffer would count as a failure.
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const size_t count = std::min(size, available);
  std::memcpy(data, session->input_.get() + session->input_begin_, count);
  session->input_begin_ += count;
  *read = count;
  return 1;
}

int TlsSession::BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // An exception must not pass through OpenSSL's C code. The failure is returned without a retry
  // flag, so that Outcome() ends in kFailed.
  try {
    session->output_.insert(session->output_.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    *written = 0;
    return 0;
  }
  *written = size;
  return 1;
}

// OpenSSL flushes the BIO during the handshake and needs a positive result to go on.
long TlsSession::BioControl(BIO*, int command, long, void*) {
  // Written records wait in the output buffer until sent: nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace orva_host
