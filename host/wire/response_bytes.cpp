/*
 * Writes the status line and header fields of a response as HTTP/1 text onto the end of a string;
 * the body is not appended.
 */
#include "host/wire/response_bytes.h"

namespace orva_host {

void AppendResponseHead(const HttpResponse& response, std::string* out) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const auto reason = response.reason();  // the status's own when none was set
  // Digits are written over the placeholders: version 11 and code 404 give "HTTP/1.1 404 ".
  char status[] = "HTTP/X.Y ### ";
  status[5] = static_cast<char>('0' + version / 10);
  status[7] = static_cast<char>('0' + version % 10);
  status[9] = static_cast<char>('0' + code / 100);
  status[10] = static_cast<char>('0' + code / 10 % 10);
  status[11] = static_cast<char>('0' + code % 10);
  out->append(status, sizeof(status) - 1);
  out->append(reason.data(), reason.size());
  out->append("\r\n", 2);
  for (const auto& field : response) {
    const auto name = field.name_string();
    const auto value = field.value();
    out->append(name.data(), name.size());
    out->append(": ", 2);
    out->append(value.data(), value.size());
    out->append("\r\n", 2);
  }
  // The empty line that ends the header.
  out->append("\r\n", 2);
}

}  // namespace orva_host
