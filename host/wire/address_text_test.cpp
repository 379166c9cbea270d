/*
 * Compares the text with Asio's own for IPv4 bytes of one, two and three digits, with zeros
 * inside, and for IPv6 addresses, one of them IPv4-mapped.
 */
#include "host/wire/address_text.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(AddressText, IsWhatAsioWrites) {
  for (const char* text :
       {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.100.9", "1.22.3.44", "192.168.10.200",
        "::1", "fe80::1", "::ffff:10.1.2.3", "2001:db8::8a2e:370:7334"}) {
    const auto address = boost::asio::ip::make_address(text);
    EXPECT_EQ(AddressText(address), address.to_string()) << text;
    EXPECT_EQ(AddressText(address), text);
  }
}

}  // namespace
}  // namespace orva_host
