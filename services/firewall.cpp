/*
 * Turns the enabled services into an nftables script, writes it to the rules file and has the
 * backend load it. ORVAFwRuleHup looks for a configured fault, stores a held snapshot and then
 * calls ReloadFirewall, which gathers ports with CollectOpenPorts and renders them with
 * FirewallRules. Replacing the file and loading it happen under one lock on the firewall
 * directory, which LoadFirewallRulesFile takes as well. AcceptedPortsOfRules goes the other way,
 * from script text back to ports.
 */
#include "services/firewall.h"


#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/port_registry.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"

namespace orva {
namespace {

constexpr uint32_t kDefaultTelnetPort = 23;
constexpr char kWebApiRegistryName[] = "webapi";

// The looked-up service is dereferenced unchecked, so `name` must be one that ServiceByName knows.
bool Enabled(Platform& platform, const char* name, bool* enabled) {
  return platform.backend().services->IsEnabled(platform, *ServiceByName(name), enabled);
}

}  // namespace

bool LoadFirewallRulesFile(Platform& platform) {
  DirLock lock;
  if (!RaiseOnFailure(lock.Acquire(platform.Path(kFirewallDir)))) return false;
  return platform.backend().firewall->Apply(platform, platform.Path(kFirewallRulesPath));
}

std::string FirewallRules(const std::vector<OpenPort>& ports) {
  // Naming the table before deleting it lets the delete succeed on a first load, when no such
  // table exists yet. The third statement then builds it anew, so no rule of an earlier load
  // survives.
  std::string rules =
      "# Firewall rules of the appliance, generated from its enabled services.\n"
      "# Regenerated on every change; edits here are lost. Load with: nft -f <this file>\n"
      "table inet orva_filter\n"
      "delete table inet orva_filter\n"
      "table inet orva_filter {\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tct state established,related accept\n"
      "\t\tct state invalid drop\n"
      "\t\tiif \"lo\" accept\n"
      "\t\tmeta l4proto { icmp, ipv6-icmp } accept\n";
  for (const OpenPort& p : ports) {
    rules += "\t\ttcp dport " + std::to_string(p.port) + " accept comment \"" + p.service + "\"\n";
  }
  rules +=
      "\t}\n"
      "}\n";
  return rules;
}

std::set<uint32_t> AcceptedPortsOfRules(const std::string& rules) {
  std::set<uint32_t> ports;
  static const char kRule[] = "\t\ttcp dport ";
  // For "\t\ttcp dport 2222 accept" the prefix is 12 characters long, so the number starts at `at`
  // + 12 and ends at the next space. Text that ParsePort refuses is skipped.
  for (size_t at = rules.find(kRule); at != std::string::npos; at = rules.find(kRule, at + 1)) {
    uint32_t port = 0;
    const size_t start = at + sizeof kRule - 1;
    const size_t end = rules.find(' ', start);
    if (end != std::string::npos && ParsePort(rules.substr(start, end - start), &port)) {
      ports.insert(port);
    }
  }
  return ports;
}

bool ReloadFirewall(Platform& platform) {
  std::vector<OpenPort> ports;
  // Ports are gathered before the file is touched, so unreadable configuration leaves the old
  // rules in place.
  if (!CollectOpenPorts(platform, &ports)) return false;
  std::string path = platform.Path(kFirewallRulesPath);
  DirLock lock;
  if (!RaiseOnFailure(lock.Acquire(platform.Path(kFirewallDir))) ||
      !RaiseOnFailure(ReplaceFileAtomically(path, FirewallRules(ports), 0644))) {
    return false;
  }
  // Still under the lock, so the file loaded is the one just written. When loading fails, the new
  // file stays.
  return platform.backend().firewall->Apply(platform, path);
}

bool CollectOpenPorts(Platform& platform, std::vector<OpenPort>* out) {
  PortRegistry registry;
  bool ssh_on = false, telnet_on = false;
  if (!RaiseOnFailure(ReadPortRegistry(platform, &registry)) ||
      !Enabled(platform, "ssh-shell", &ssh_on) || !Enabled(platform, "telnet", &telnet_on)) {
    return false;
  }
  std::vector<OpenPort> ports;
  // Keeps SSH ports unique: 22 configured, with 22 and 2222 running, gives one rule for each of
  // the two.
  auto open_ssh = [&ports](uint32_t port) {
    for (const OpenPort& p : ports) {
      if (p.port == port) return;
    }
    ports.push_back({"ssh", port});
  };
  if (ssh_on) {
    std::vector<uint32_t> configured;
    if (!ReadSshdListenPorts(platform, &configured)) return false;
    for (uint32_t port : configured) open_ssh(port);
  }
  // A daemon that serves stays reachable, whatever its files say now.
  ObservedMachine seen;
  // A failed observation is no failure here; the configured ports then stand alone.
  if (platform.backend().services->Observe(platform, &seen)) {
    for (uint32_t port : seen.ssh_running_ports) open_ssh(port);
  }
  if (telnet_on) {
    auto it = registry.find("telnet");
    ports.push_back({"telnet", it != registry.end() ? it->second : kDefaultTelnetPort});
  }
  auto web = registry.find(kWebApiRegistryName);
  if (web != registry.end()) ports.push_back({kWebApiRegistryName, web->second});
  out->swap(ports);
  return true;
}

}  // namespace orva

extern "C" ORVA_EXPORT int32_t ORVAFwRuleHup(void) {
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  orva::Fault fault = platform->FaultFor("ORVAFwRuleHup", "");
  if (fault == orva::Fault::kFail) {
    orva::RaiseError(ORVA_ERROR(OLIBC_ERR_INJECTED, "ORVAFwRuleHup: injected failure"));
    return -1;
  }
  if (fault == orva::Fault::kNoEffect) return 0;
  // Must come before the reload, which overwrites the rules file; if the snapshot cannot be
  // stored, nothing is written.
  if (!orva::RaiseOnFailure(platform->held_snapshot().StoreBeforeWrite())) return -1;
  orva::Platform::Change change(*platform);
  return orva::ReloadFirewall(*platform) ? 0 : -1;
}
