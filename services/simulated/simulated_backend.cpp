#include "services/simulated/simulated_backend.h"

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/run_command.h"
#include "services/simulated/service_states.h"
#include "services/system_conf.h"

namespace orva {
namespace {

constexpr int kLoaderTimeoutMs = 20000;

class StateFileServices : public ServiceManager {
 public:
  bool IsEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) const override {
    return ReadServiceEnabled(platform, service, enabled);
  }
  bool Start(Platform& platform, const ServiceInfo& service) const override {
    return WriteServiceEnabled(platform.root(), service, true);
  }
  bool Stop(Platform& platform, const ServiceInfo& service) const override {
    return WriteServiceEnabled(platform.root(), service, false);
  }
  bool Restart(Platform& platform, const ServiceInfo& service) const override {
    return RecordServiceRestart(platform.root(), service);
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
    if (command[0] != '/') return ORVA_FAIL(OLIBC_ERR_COMMAND);
    return RunCommandToSuccess({command, "-f", rules_path}, kLoaderTimeoutMs, OLIBC_ERR_COMMAND);
  }
  // Nothing runs here: the rules file is what is in force.
  bool AcceptedPorts(Platform&, const std::string& rules_path, bool* filters,
                     std::set<uint32_t>* ports) const override {
    std::string rules;
    if (!ReadWholeFile(rules_path, &rules)) return false;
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
