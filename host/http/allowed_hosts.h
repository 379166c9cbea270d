// The names a request's Host header may give: the address the host listens
// on (every address of the machine when it listens on all of them, and the
// machine's name), the loopback names and addresses, and names configured
// by the operator. Any other name means the request was meant for somewhere
// else; a browser page from another site that resolved its own name to this
// host (DNS rebinding) is one such case. A port in the header is not
// compared: the connection itself came to this host's port.
//
// Immutable after construction; thread-safe.
#ifndef ORVA_HOST_ALLOWED_HOSTS_H_
#define ORVA_HOST_ALLOWED_HOSTS_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orva_host {

class AllowedHosts {
 public:
  // `listen_address`: the address the host listens on ("0.0.0.0" or "::"
  // for all); `extra`: further names or addresses.
  AllowedHosts(const std::string& listen_address, const std::vector<std::string>& extra);

  // True when `host_header` (a Host header's value: "name", "name:port",
  // "1.2.3.4:80", "[::1]:80") names this host. Case and a final dot are
  // ignored. An empty value is never allowed.
  bool Allows(std::string_view host_header) const;

 private:
  void Add(std::string name);

  std::set<std::string, std::less<>> names_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_ALLOWED_HOSTS_H_
