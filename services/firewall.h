// The firewall rules, etc/firewall/rules.nft: nftables rules that open the
// TCP ports of the enabled services and drop other new inbound traffic.
#ifndef ORVA_SERVICES_FIREWALL_H_
#define ORVA_SERVICES_FIREWALL_H_

#include <stdint.h>

#include <set>
#include <string>
#include <vector>


namespace orva {

class Platform;

struct OpenPort {
  std::string service;  // a registry name, written as the rule's comment
  uint32_t port;
};

// The rules file for `ports`, a complete nftables script that replaces the
// platform's table when loaded with `nft -f`.
std::string FirewallRules(const std::vector<OpenPort>& ports);

// The ports that a rules file made by FirewallRules accepts.
std::set<uint32_t> AcceptedPortsOfRules(const std::string& rules);

// The ports to open on `platform`: the SSH daemon's port from sshd_config
// while "ssh-shell" is enabled, telnet's registry port (23 by default)
// while telnet is on, and the host's "webapi" port from the registry.
bool CollectOpenPorts(Platform& platform, std::vector<OpenPort>* out);

// Regenerates etc/firewall/rules.nft from what the backend says is enabled
// and has the backend load it. Writers serialise on the firewall
// directory's lock, so the file and the loaded table end as the last
// writer's.
bool ReloadFirewall(Platform& platform);

// Loads the rules file as it is, through the backend, under the firewall
// directory's lock.
bool LoadFirewallRulesFile(Platform& platform);

}  // namespace orva

#endif  // ORVA_SERVICES_FIREWALL_H_
