#include "services/firewall.h"

#include <json/reader.h>
#include <json/value.h>
#include <stdlib.h>

#include <memory>
#include <sstream>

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

bool Enabled(Platform& platform, const char* name, bool* enabled) {
  return platform.backend().services->IsEnabled(platform, *ServiceByName(name), enabled);
}

}  // namespace

bool LoadFirewallRulesFile(Platform& platform) {
  DirLock lock;
  if (!lock.Acquire(platform.Path(kFirewallDir))) return false;
  return platform.backend().firewall->Apply(platform, platform.Path(kFirewallRulesPath));
}

std::set<uint32_t> AcceptedPortsOfRules(const std::string& rules) {
  std::set<uint32_t> ports;
  std::istringstream lines(rules);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tcp, dport, port, verdict;
    if (!(words >> tcp >> dport >> port >> verdict) || tcp != "tcp" || dport != "dport" ||
        verdict != "accept" || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    ports.insert(static_cast<uint32_t>(strtoul(port.c_str(), nullptr, 10)));
  }
  return ports;
}

bool AcceptedPortsOfNftJson(const std::string& json, std::set<uint32_t>* ports) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, nullptr) || !root.isObject() ||
      !root["nftables"].isArray()) {
    return false;
  }
  for (const Json::Value& item : root["nftables"]) {
    const Json::Value& expr = item.isObject() ? item["rule"]["expr"] : Json::Value();
    if (!expr.isArray()) continue;
    // A rule of this table's shape: one dport match and the accept verdict.
    int64_t port = -1;
    bool accepts = false;
    for (const Json::Value& e : expr) {
      if (!e.isObject()) continue;
      if (e.isMember("accept")) accepts = true;
      const Json::Value& match = e["match"];
      if (match.isObject() && match["left"]["payload"]["field"] == "dport" &&
          match["left"]["payload"]["protocol"] == "tcp" && match["right"].isUInt()) {
        port = match["right"].asUInt();
      }
    }
    if (accepts && port >= 0) ports->insert(static_cast<uint32_t>(port));
  }
  return true;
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

bool ReloadFirewall(Platform& platform) {
  std::vector<OpenPort> ports;
  if (!CollectOpenPorts(platform, &ports)) return false;
  std::string path = platform.Path(kFirewallRulesPath);
  DirLock lock;
  if (!lock.Acquire(platform.Path(kFirewallDir))) return false;
  if (!ReplaceFileAtomically(path, FirewallRules(ports), 0644)) return false;
  return platform.backend().firewall->Apply(platform, path);
}

bool CollectOpenPorts(Platform& platform, std::vector<OpenPort>* out) {
  PortRegistry registry;
  bool ssh_on = false, telnet_on = false;
  if (!ReadPortRegistry(platform, &registry) || !Enabled(platform, "ssh-shell", &ssh_on) ||
      !Enabled(platform, "telnet", &telnet_on)) {
    return false;
  }
  std::vector<OpenPort> ports;
  if (ssh_on) {
    SshdSettings settings;
    if (!ReadSshdSettings(platform, &settings)) return false;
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
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  orva::Fault fault = platform->FaultFor("ORVAFwRuleHup", "");
  if (fault == orva::Fault::kFail) return ORVA_FAIL(OLIBC_ERR_INJECTED), -1;
  if (fault == orva::Fault::kNoEffect) return 0;
  return orva::ReloadFirewall(*platform) ? 0 : -1;
}
