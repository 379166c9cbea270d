/*
 * Decides whether a Host header names this machine by looking it up in a set filled once, at
 * construction. Add stores each name lowercased and, for an IP address, in its canonical text.
 * Allows cuts off brackets and port with HostPart and brings the rest to the same form, so that
 * different spellings of one address meet as one string.
 */
#include "host/http/allowed_hosts.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

namespace orva_host {
namespace {

// Lowercases ASCII letters and drops one final dot: "LOCALHOST." becomes "localhost", and "."
// becomes empty.
std::string Normalized(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The host part of a Host header value, without brackets or port; "" when
// malformed.
std::string_view HostPart(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::string_view();
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::string_view();
    // For "[::1]:8080" `close` is 4, so the three characters after the bracket, "::1", are
    // returned.
    return value.substr(1, close - 1);
  }
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return value;
  // With two colons and no brackets nothing tells the address from the port, so "::1" is malformed
  // here.
  if (value.find(':', colon + 1) != std::string_view::npos) return std::string_view();
  return value.substr(0, colon);
}

// The canonical text of an IP address, or `name` as it is.
std::string Canonical(std::string name) {
  boost::system::error_code ec;
  // The error_code overload does not throw for ordinary host names. "0:0:0:0:0:0:0:1" comes back
  // as "::1".
  const boost::asio::ip::address address = boost::asio::ip::make_address(name, ec);
  return ec ? name : address.to_string();
}

}  // namespace

AllowedHosts::AllowedHosts(const std::string& listen_address,
                           const std::vector<std::string>& extra) {
  for (const char* name : {"localhost", "localhost.localdomain", "127.0.0.1", "::1"}) Add(name);
  for (const std::string& name : extra) Add(name);
  // The wildcard address itself is not added to the names.
  if (listen_address != "0.0.0.0" && listen_address != "::") {
    Add(listen_address);
    return;
  }
  // Listening on all addresses: every address of the machine, and its name.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs may list an interface without an address.
      if (entry->ifa_addr == nullptr) continue;
      const int family = entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[NI_MAXHOST];
      const socklen_t size =
          family == AF_INET ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
      if (getnameinfo(entry->ifa_addr, size, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
        continue;
      }
      std::string address = text;
      // "fe80::1%eth0" becomes "fe80::1"; without a '%' find() gives npos and substr keeps the
      // whole text.
      address = address.substr(0, address.find('%'));  // no zone of a link-local address
      Add(address);
    }
    freeifaddrs(list);
  }
  char hostname[256] = {};
  // The zeroed buffer and the size less one keep a terminator even when the name is cut short.
  if (gethostname(hostname, sizeof(hostname) - 1) == 0 && hostname[0] != '\0') Add(hostname);
}

void AllowedHosts::Add(std::string name) {
  name = Normalized(name);
  if (!name.empty()) names_.insert(Canonical(std::move(name)));
}

bool AllowedHosts::Allows(std::string_view host_header) const {
  while (!host_header.empty() && (host_header.back() == ' ' || host_header.back() == '\t')) {
    host_header.remove_suffix(1);
  }
  const std::string host = Normalized(HostPart(host_header));
  if (host.empty()) return false;
  // A direct hit saves parsing the name as an address.
  if (names_.count(host) != 0) return true;
  return names_.count(Canonical(host)) != 0;
}

}  // namespace orva_host
