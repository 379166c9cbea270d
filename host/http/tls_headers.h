// What changes in the HTTP answers on a TLS port: the answer to a plain HTTP
// request that reached it, and the headers that only make sense over TLS.
#ifndef ORVA_HOST_TLS_HEADERS_H_
#define ORVA_HOST_TLS_HEADERS_H_

#include "host/wire/http_answers.h"

namespace orva_host {

// 400, plain text, closing: "this port speaks HTTPS".
HttpResponse PlainHttpOnTlsPortAnswer();

// Adds HSTS and marks every cookie set in `response` Secure.
void SecureOverTls(HttpResponse* response);

}  // namespace orva_host

#endif  // ORVA_HOST_TLS_HEADERS_H_
