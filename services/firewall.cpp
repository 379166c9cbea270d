#include "services/firewall.h"

#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/faults.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"

namespace orva {
namespace {

constexpr uint32_t kDefaultTelnetPort = 23;
constexpr char kWebApiRegistryName[] = "webapi";

bool Enabled(const std::string& root, const ServiceManager& services, const char* name,
             bool* enabled) {
  return services.IsEnabled(root, *ServiceByName(name), enabled);
}

}  // namespace

bool LoadFirewallRulesFile(const std::string& root) {
  std::string resolved;
  const Backend* backend = nullptr;
  if (!ResolveRoot(&resolved, &backend)) return false;
  DirLock lock;
  if (!lock.Acquire(RootPath(root, kFirewallDir))) return false;
  return backend->firewall->Apply(root, RootPath(root, kFirewallRulesPath));
}

std::string FirewallRules(const std::vector<OpenPort>& ports) {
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

bool ReloadFirewall(const std::string& root, const Backend& backend) {
  std::vector<OpenPort> ports;
  if (!CollectOpenPorts(root, *backend.services, &ports)) return false;
  std::string path = RootPath(root, kFirewallRulesPath);
  DirLock lock;
  if (!lock.Acquire(RootPath(root, kFirewallDir))) return false;
  if (!ReplaceFileAtomically(path, FirewallRules(ports), 0644)) return false;
  return backend.firewall->Apply(root, path);
}

bool CollectOpenPorts(const std::string& root, const ServiceManager& services,
                      std::vector<OpenPort>* out) {
  PortRegistry registry;
  bool ssh_on = false, telnet_on = false;
  if (!ReadPortRegistry(root, &registry) || !Enabled(root, services, "ssh-shell", &ssh_on) ||
      !Enabled(root, services, "telnet", &telnet_on)) {
    return false;
  }
  std::vector<OpenPort> ports;
  if (ssh_on) {
    SshdSettings settings;
    if (!ReadSshdSettings(root, &settings)) return false;
    ports.push_back({"ssh", settings.port});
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
  std::string root;
  const orva::Backend* backend;
  if (!orva::ResolveRoot(&root, &backend)) return -1;
  orva::Fault fault = orva::FaultFor(root, "ORVAFwRuleHup", "");
  if (fault == orva::Fault::kFail) return ORVA_FAIL(OLIBC_ERR_INJECTED), -1;
  if (fault == orva::Fault::kNoEffect) return 0;
  return orva::ReloadFirewall(root, *backend) ? 0 : -1;
}
