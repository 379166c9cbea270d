/*
 * Chooses the certificate files, loads them into a TlsContext and logs the fingerprint. SetUpTls()
 * runs first and fixes the two paths in the context; ReloadTls() later reads those same paths
 * again, so changed options have no effect on it.
 */
#include "host/http/tls_setup.h"

#include <syslog.h>

#include <boost/asio/ip/address.hpp>

#include "host/http/tls_certificate.h"

namespace orva_host {

std::unique_ptr<TlsContext> SetUpTls(const HostOptions& options, const std::string& state_dir,
                                     std::string* fingerprint, std::string* error) {
  std::string cert = options.tls_cert;
  std::string key = options.tls_key;
  // An empty certificate path selects the pair in the state directory, and then the key option is
  // replaced as well.
  if (cert.empty()) {
    cert = state_dir + "/tls/cert.pem";
    key = state_dir + "/tls/key.pem";
    std::vector<std::string> names = options.tls_names;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(options.server.address, ec);
    if (!ec && !address.is_unspecified()) names.push_back(address.to_string());
    bool created = false;
    if (!EnsureSelfSignedCertificate(cert, key, CertificateNames(names), &created, error)) {
      return nullptr;
    }
    if (created) syslog(LOG_INFO, "made a self-signed certificate %s", cert.c_str());
  }
  auto tls = std::make_unique<TlsContext>(cert, key);
  // The fingerprint is read only after Load() succeeded; either failure has to leave its reason in
  // *error.
  if (!tls->Load(error) || !CertificateFingerprint(cert, fingerprint, error)) return nullptr;
  syslog(LOG_INFO, "TLS certificate %s, SHA-256 fingerprint %s", cert.c_str(),
         fingerprint->c_str());
  return tls;
}

void ReloadTls(TlsContext* tls) {
  std::string error, fingerprint;
  if (!tls->Load(&error) || !CertificateFingerprint(tls->cert_file(), &fingerprint, &error)) {
    syslog(LOG_ERR, "SIGHUP: kept the certificate in use: %s", error.c_str());
    return;
  }
  syslog(LOG_INFO, "SIGHUP: TLS certificate %s reloaded, SHA-256 fingerprint %s",
         tls->cert_file().c_str(), fingerprint.c_str());
}

}  // namespace orva_host
