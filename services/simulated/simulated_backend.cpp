#include "services/simulated/simulated_backend.h"

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/services.h"
#include "services/run_command.h"
#include "services/simulated/service_states.h"
#include "services/system_conf.h"

namespace orva {
namespace {

constexpr int kLoaderTimeoutMs = 20000;

class StateFileServices : public ServiceManager {
 public:
  bool IsEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) const override {
    return RaiseOnFailure(ReadServiceEnabled(platform, service, enabled));
  }
  bool Start(Platform& platform, const ServiceInfo& service) const override {
    return RaiseOnFailure(WriteServiceEnabled(platform.root(), service, true));
  }
  bool Stop(Platform& platform, const ServiceInfo& service) const override {
    return RaiseOnFailure(WriteServiceEnabled(platform.root(), service, false));
  }
  bool Restart(Platform& platform, const ServiceInfo& service) const override {
    return RaiseOnFailure(RecordServiceRestart(platform.root(), service));
  }
  // The state files are the units; no daemon runs, so what is configured is
  // what runs; the rules file is what the firewall accepts.
  bool Observe(Platform& platform, ObservedMachine* out) const override {
    ObservedMachine seen;
    seen.live = true;  // the files are the machine, and every read sees their changes
    for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
      ObservedUnit unit;
      unit.service = s->name;
      unit.unit = std::string(kServicesDir) + "/" + s->name + ".state";
      bool enabled = false;
      // A state that cannot be read (logged) is the unit's "error" state.
      if (ReadServiceEnabled(platform, *s, &enabled).ok()) {
        unit.load_state = "loaded";
        unit.unit_file_state = enabled ? "enabled" : "disabled";
        unit.active_state = enabled ? "active" : "inactive";
      } else {
        unit.load_state = "error";
      }
      seen.units.push_back(unit);
    }
    std::string rules;
    bool exists = false;
    // No rules file (or an unreadable one, logged): what is loaded is unknown.
    if (ReadFileIfExists(platform.Path(kFirewallRulesPath), &rules, &exists).ok() && exists) {
      seen.firewall_known = seen.firewall_loaded = true;
      seen.firewall_accepts = AcceptedPortsOfRules(rules);
    }
    *out = std::move(seen);
    return true;
  }
};

// No daemon runs: sshd_config is all there is.
class ConfigOnlySshd : public SshDaemonControl {
 public:
  bool FollowConfig(Platform&, const SshdSettings&) const override { return true; }
};

class ConfiguredLoader : public FirewallApplier {
 public:
  bool Apply(Platform& platform, const std::string& rules_path) const override {
    std::string command = platform.SystemConfValue(kFirewallCommandKey, "");
    if (command.empty()) return true;
    if (command[0] != '/') {
      return RaiseOnFailure(ORVA_ERROR(
          OLIBC_ERR_COMMAND, "the firewall command %s is no absolute path", command.c_str()));
    }
    return RaiseOnFailure(
        RunCommandToSuccess({command, "-f", rules_path}, kLoaderTimeoutMs, OLIBC_ERR_COMMAND));
  }
  // Nothing runs here: the rules file is what is in force.
  bool AcceptedPorts(Platform&, const std::string& rules_path, bool* filters,
                     std::set<uint32_t>* ports) const override {
    std::string rules;
    if (!RaiseOnFailure(ReadWholeFile(rules_path, &rules))) return false;
    *filters = true;
    *ports = AcceptedPortsOfRules(rules);
    return true;
  }
  bool RunsDaemons() const override { return false; }
};

}  // namespace

const Backend& SimulatedBackend() {
  static const StateFileServices services;
  static const ConfigOnlySshd sshd;
  static const ConfiguredLoader firewall;
  static const Backend backend = {"simulated", &services, &sshd, &firewall};
  return backend;
}

}  // namespace orva
