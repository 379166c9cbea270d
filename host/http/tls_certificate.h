// The host's TLS certificate: a self-signed one made on the first start when
// the administrator configured none, and the SHA-256 fingerprint shown
// beside the login URL so that a browser's warning can be checked.
#ifndef ORVA_HOST_TLS_CERTIFICATE_H_
#define ORVA_HOST_TLS_CERTIFICATE_H_

#include <string>
#include <vector>

namespace orva_host {

// The names a generated certificate is valid for (subject alternative
// names): this machine's host name, "localhost", 127.0.0.1, ::1 and
// `extra` (host names or IP addresses), without duplicates.
std::vector<std::string> CertificateNames(const std::vector<std::string>& extra);

// Unless both files exist, makes a new ECDSA P-256 key and a self-signed
// certificate for `names` (the first one is also the subject's common name),
// valid from an hour ago for 825 days, and writes the key to `key_file`
// (mode 0600), then the certificate to `cert_file` (PEM), each created
// whole or not at all, creating missing parent directories with mode 0700.
// A key file alone, as a crash between the two writes leaves it, is kept
// and gets a new certificate. `*created` tells whether a certificate was
// made. False with `*error` set when a file cannot be written, and when
// only the certificate exists or the lone key file holds no key: neither
// is replaced.
bool EnsureSelfSignedCertificate(const std::string& cert_file, const std::string& key_file,
                                 const std::vector<std::string>& names, bool* created,
                                 std::string* error);

// The SHA-256 fingerprint of the first certificate in the PEM file `path`,
// as colon-separated upper-case hex pairs ("AB:01:..."). False with `*error`
// set when the file holds no certificate.
bool CertificateFingerprint(const std::string& path, std::string* fingerprint, std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_CERTIFICATE_H_
