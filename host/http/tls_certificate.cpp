/*
 * Makes a self-signed certificate and its key as PEM files, and computes a certificate's
 * fingerprint. EnsureSelfSignedCertificate() first settles which files exist, then reads or
 * generates the key, has the certificate built and signed, encodes everything in memory, and only
 * then writes, key before certificate. That order is what lets a later call tell an interrupted
 * run (a key alone) from a certificate someone else supplied. OpenSSL objects are held in
 * unique_ptr wrappers, so the early error returns release them.
 */
#include "host/http/tls_certificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "util/durable_file.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva_host {
namespace {

// 825 * 86400 = 71280000 seconds, counted from now and not from the backdated start.
constexpr long kValidSeconds = 825L * 24 * 3600;

// The free function is a template argument, so the deleter has no state. It must return void,
// which is why BioPtr uses BIO_free_all: BIO_free returns an int.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest error in OpenSSL's per-thread queue and drops the rest, so that they cannot
// turn up in a later message. An empty queue gives `what` alone.
std::string OpensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

bool IsIpAddress(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// One subject alternative name: an IP address in binary, else a DNS name.
bool AddName(GENERAL_NAMES* names, const std::string& name) {
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (entry == nullptr) return false;
  bool ok = false;
  if (IsIpAddress(name)) {
    // The address goes in as raw bytes, 4 for IPv4 and 16 for IPv6, since clients compare IP
    // addresses with this kind of entry and not with DNS names.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
    if (ip != nullptr) {
      // set0 hands `ip` over to `entry`, so from here freeing `entry` frees both.
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
      ok = true;
    }
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1) {
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
      ok = true;
    } else {
      // Still owned here, as it was never attached to `entry`; freeing null is allowed.
      ASN1_IA5STRING_free(dns);
    }
  }
  // The push returns the new count, 0 on failure. After success the stack owns `entry`, and it
  // must not be freed here.
  if (!ok || sk_GENERAL_NAME_push(names, entry) == 0) {
    GENERAL_NAME_free(entry);
    return false;
  }
  return true;
}

// `cert` is given as both issuer and subject because it signs itself. The "hash" value for the
// subject key identifier is computed from the certificate's public key, so the key must be set
// before this is called. X509_add_ext() stores a copy, so `ext` is still freed here.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

X509Ptr MakeCertificate(EVP_PKEY* key, const std::vector<std::string>& names, std::string* error) {
  X509Ptr cert(X509_new());
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  if (cert == nullptr || X509_set_version(cert.get(), 2) != 1) {
    *error = OpensslError("cannot make a certificate");
    return nullptr;
  }
  // A random positive 127-bit serial number.
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    *error = OpensslError("cannot make a serial number");
    return nullptr;
  }
  // A client whose clock is up to an hour slow still accepts a certificate made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Both branches yield a temporary string, which the reference keeps alive until the function
  // returns.
  const std::string& common_name = names.empty() ? std::string("localhost") : names.front();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("orva-webapi-host"), -1, -1, 0);
  // OpenSSL limits a common name to 64 characters, so a longer first name fails here. Using the
  // subject as the issuer too makes the certificate self-signed.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    *error = OpensslError("cannot name the certificate");
    return nullptr;
  }
  NamesPtr alt_names(sk_GENERAL_NAME_new_null());
  for (const std::string& name : names) {
    if (alt_names == nullptr || !AddName(alt_names.get(), name)) {
      *error = OpensslError("cannot add the name " + name);
      return nullptr;
    }
  }
  // Signing comes last because the signature covers all fields and extensions; anything changed
  // afterwards would invalidate it. X509_sign() returns the signature's size, hence the comparison
  // with 0.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0, 0) != 1 ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    *error = OpensslError("cannot sign the certificate");
    return nullptr;
  }
  return cert;
}

// PEM text made by `write` into a memory BIO.
template <typename Write>
bool ToPem(Write write, std::string* pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || !write(bio.get())) return false;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  pem->assign(data, static_cast<size_t>(size));
  return true;
}

// Creates `path` (never replacing a file) with `mode` and `content`, whole:
// a crash leaves no file or a complete one.
bool WriteNewFile(const std::string& path, const std::string& content, mode_t mode,
                  std::string* error) {
  orva::util::RemoveStrayTempFilesOf(path);
  bool made = false;
  const int result = orva::util::CreateFileIfMissing(path, content, mode, &made);
  // A result that is not negative with `made` false means that the file already exists, which
  // counts as a failure here and is reported as EEXIST. A negative result is a negated errno.
  if (result < 0 || !made) {
    *error = "cannot write " + path + ": " + std::strerror(result < 0 ? -result : EEXIST);
    return false;
  }
  return true;
}

// The private key in the PEM file `path`, or null.
PkeyPtr ReadPrivateKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

std::vector<std::string> CertificateNames(const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  // A linear search keeps the order of insertion, which matters: the first name becomes the
  // certificate's common name. With extras "localhost" and "admin.example", only the second is
  // appended after "::1".
  auto add = [&names](const std::string& name) {
    if (name.empty()) return;
    for (const std::string& known : names) {
      if (known == name) return;
    }
    names.push_back(name);
  };
  // The zeroed array and the size reduced by one keep a terminating NUL even if the name is cut
  // off.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) add(host);
  add("localhost");
  add("127.0.0.1");
  add("::1");
  for (const std::string& name : extra) add(name);
  return names;
}

bool EnsureSelfSignedCertificate(const std::string& cert_file, const std::string& key_file,
                                 const std::vector<std::string>& names, bool* created,
                                 std::string* error) {
  *created = false;
  // Only existence is tested. When both files are there, neither is opened, so a pair that does
  // not match is not noticed here.
  const bool have_cert = access(cert_file.c_str(), F_OK) == 0;
  const bool have_key = access(key_file.c_str(), F_OK) == 0;
  if (have_cert && have_key) return true;
  // The key is known to be missing at this point, since the case of both files has returned.
  if (have_cert) {
    *error = "only one of " + cert_file + " and " + key_file +
             " exists: remove it to have a new certificate made";
    return false;
  }
  for (const std::string& file : {cert_file, key_file}) {
    if (!orva::util::MakeDirectories(orva::util::DirName(file), 0700)) {
      *error = "cannot create the directory of " + file + ": " + std::strerror(errno);
      return false;
    }
  }
  // The key is written first, so a key alone is what a crash between the
  // two writes leaves: it gets its certificate now.
  PkeyPtr key = have_key ? ReadPrivateKey(key_file) : PkeyPtr(EVP_EC_gen("P-256"));
  if (key == nullptr) {
    *error = have_key ? OpensslError("only one of " + cert_file + " and " + key_file +
                                     " exists, and the key cannot be read: remove it to have a "
                                     "new certificate made")
                      : OpensslError("cannot make an ECDSA P-256 key");
    return false;
  }
  X509Ptr cert = MakeCertificate(key.get(), names, error);
  if (cert == nullptr) return false;
  // Both texts are ready before the first write, so an encoding failure leaves no new file. A key
  // that was read is not encoded again, because its file stays as it is.
  std::string key_pem, cert_pem;
  if ((!have_key && !ToPem(
                        [&](BIO* bio) {
                          return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0,
                                                          nullptr, nullptr) == 1;
                        },
                        &key_pem)) ||
      !ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }, &cert_pem)) {
    *error = OpensslError("cannot encode the certificate");
    return false;
  }
  if (!have_key && !WriteNewFile(key_file, key_pem, 0600, error)) return false;
  if (!WriteNewFile(cert_file, cert_pem, 0644, error)) {
    // Only a key made by this call is removed; one found on disk is kept for the next attempt.
    if (!have_key) unlink(key_file.c_str());
    return false;
  }
  *created = true;
  return true;
}

bool CertificateFingerprint(const std::string& path, std::string* fingerprint, std::string* error) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509Ptr cert(bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is taken over the certificate's DER encoding, so the PEM file's line breaks and
  // surrounding text do not affect it.
  if (cert == nullptr || X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
    *error = OpensslError("no certificate in " + path);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  fingerprint->clear();
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) fingerprint->push_back(':');
    // The high four bits come first: 0xAB gives 'A' (10), then 'B' (11). The 32 bytes of SHA-256
    // become 64 digits and 31 colons, 95 characters.
    fingerprint->push_back(kHex[digest[i] >> 4]);
    fingerprint->push_back(kHex[digest[i] & 0xF]);
  }
  return true;
}

}  // namespace orva_host
