#include "host/http/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

namespace orva_host {
namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with forward secrecy and AEAD only; TLS 1.3 has its own.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

TlsContext::TlsContext(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}

bool TlsContext::Load(std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The chain sent is the certificate file's. Without this OpenSSL builds a
  // chain from the context's certificate store at every handshake (a full
  // X509_verify_cert), and the store is empty: it can add nothing.
  SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
  // One TLS 1.3 session ticket per full handshake instead of OpenSSL's two:
  // each costs a ticket encryption, a MAC and a record (about a tenth of a
  // handshake's CPU), and a reconnecting client needs one to resume; every
  // connection hands out its own.
  SSL_CTX_set_num_tickets(native, 1);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = "cannot set the TLS ciphers";
    return false;
  }
  context->use_certificate_chain_file(cert_file_, ec);
  if (ec) {
    *error = "cannot use the certificate " + cert_file_ + ": " + ec.message();
    return false;
  }
  context->use_private_key_file(key_file_, ssl::context::pem, ec);
  if (ec) {
    *error = "cannot use the key " + key_file_ + ": " + ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = "the key " + key_file_ + " does not belong to the certificate " + cert_file_;
    return false;
  }
  int64_t not_after = 0;
  if (const X509* leaf = SSL_CTX_get0_certificate(native)) {
    struct tm expiry = {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &expiry) == 1) not_after = timegm(&expiry);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(context);
  not_after_.store(not_after, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<ssl::context> TlsContext::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

}  // namespace orva_host
