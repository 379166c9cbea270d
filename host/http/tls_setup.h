// The host's TLS at start and on SIGHUP: the administrator's certificate, or
// a self-signed one made under the state directory on the first start; its
// fingerprint logged.
#ifndef ORVA_HOST_TLS_SETUP_H_
#define ORVA_HOST_TLS_SETUP_H_

#include <memory>
#include <string>

#include "host/config/host_options.h"
#include "host/http/tls_context.h"

namespace orva_host {

// A loaded TLS context for `options` (the certificate of --tls-cert/--tls-key,
// else <state_dir>/tls/cert.pem and key.pem, made when missing), or null
// with `*error` set. `*fingerprint` receives the certificate's SHA-256
// fingerprint. Call only when options.tls is kOn.
std::unique_ptr<TlsContext> SetUpTls(const HostOptions& options, const std::string& state_dir,
                                     std::string* fingerprint, std::string* error);

// Reads the certificate and key files again and logs the outcome; on failure
// the certificate in use stays.
void ReloadTls(TlsContext* tls);

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_SETUP_H_
