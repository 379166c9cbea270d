// The bytes of an answer on the wire, built by the host in one buffer:
// status line, the header fields in their order, the empty line, the body.
// The same bytes Beast's serializer writes for the message, without its
// buffer sequence of a dozen parts per answer.
//
// The answer's body must be whole (Content-Length or none): the host never
// sends a chunked answer. Thread-compatible: `out` is the caller's.
#ifndef ORVA_HOST_RESPONSE_BYTES_H_
#define ORVA_HOST_RESPONSE_BYTES_H_

#include <string>

#include "host/wire/http_answers.h"

namespace orva_host {

// Appends the status line and the header fields of `response`, with the
// empty line that ends them, to `*out`.
void AppendResponseHead(const HttpResponse& response, std::string* out);

}  // namespace orva_host

#endif  // ORVA_HOST_RESPONSE_BYTES_H_
