/*
 * Writes IPv4 addresses digit by digit into a stack buffer and leaves other addresses to Asio.
 */
#include "host/wire/address_text.h"

namespace orva_host {

std::string AddressText(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const auto bytes = address.to_v4().to_bytes();
  char text[16];
  char* p = text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = '.';
    const unsigned byte = bytes[i];
    if (byte >= 100) *p++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *p++ = static_cast<char>('0' + byte / 10 % 10);
    *p++ = static_cast<char>('0' + byte % 10);
  }
  return std::string(text, p);
}

}  // namespace orva_host
