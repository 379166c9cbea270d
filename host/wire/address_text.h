// The text of a client's address, as it goes into log records and audit
// rows: what boost::asio::ip::address::to_string() writes, an IPv4 address
// without the C library's inet_ntop (which formats through sprintf).
#ifndef ORVA_HOST_ADDRESS_TEXT_H_
#define ORVA_HOST_ADDRESS_TEXT_H_

#include <boost/asio/ip/address.hpp>
#include <string>

namespace orva_host {

std::string AddressText(const boost::asio::ip::address& address);

}  // namespace orva_host

#endif  // ORVA_HOST_ADDRESS_TEXT_H_
