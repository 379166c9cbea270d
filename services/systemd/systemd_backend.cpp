#include "services/systemd/systemd_backend.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/firewall_table.h"
#include "services/last_error.h"
#include "services/listening_ports.h"
#include "services/platform.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/run_command.h"
#include "services/ssh_conf_store.h"
#include "services/system_conf.h"
#include "services/systemd/systemctl.h"
#include "services/systemd/unit_model.h"

namespace orva {
namespace {

constexpr char kUnitDir[] = "etc/systemd/system";
constexpr char kPortDropIn[] = "orva-port.conf";
constexpr uint32_t kTelnetUnitPort = 23;  // the ListenStream of orva-telnet.socket
constexpr char kFirewallApplyKey[] = "firewall_apply";
constexpr char kNftCommandKey[] = "nft_command";

std::string DropInPath(Platform& platform, const std::string& unit) {
  return platform.Path(kUnitDir) + "/" + unit + ".d/" + kPortDropIn;
}

std::string PortDropIn(uint32_t port) {
  return "# Written by the appliance's platform: the port this socket listens on.\n"
         "[Socket]\n"
         "ListenStream=\n"
         "ListenStream=" +
         std::to_string(port) + "\n";
}

// Makes the drop-in of `unit` say `port` (or removes it when `port` is 0)
// and reloads systemd when that changed anything.
bool SyncPortDropIn(Platform& platform, const SystemdConfig& config, const std::string& unit,
                    uint32_t port) {
  std::string path = DropInPath(platform, unit);
  std::string dir = DirName(path);
  std::string old;
  bool exists = access(path.c_str(), F_OK) == 0;
  if (exists && !RaiseOnFailure(ReadWholeFile(path, &old))) return false;
  if (port == 0) {
    if (!exists) return true;
    if (!RaiseOnFailure(RemoveFileDurably(path))) return false;
  } else {
    std::string want = PortDropIn(port);
    if (exists && old == want) return true;
    if (!RaiseOnFailure(MakeDirectories(dir, 0755))) return false;
    DirLock lock;
    if (!RaiseOnFailure(lock.Acquire(dir)) ||
        !RaiseOnFailure(ReplaceFileAtomically(path, want, 0644)))
      return false;
  }
  return RunSystemctl(config, {"daemon-reload"});
}

// Runs a systemctl command that starts `unit` (enable --now, restart). When
// systemd refuses it, typically for the unit's start rate limit after a few
// quick port changes, the failed state and that limit are reset once and
// the command tried again: an administrator's request is not a crash loop.
// A command that overran its deadline is not tried again.
bool RunStarting(const SystemdConfig& config, const std::vector<std::string>& args,
                 const std::string& unit) {
  CommandResult result;
  if (RunSystemctl(config, args, &result)) return true;
  if (!result.exited) return false;
  return RunSystemctl(config, {"reset-failed", "--", unit}) && RunSystemctl(config, args);
}

UnitModel* ModelOf(Platform& platform, const SystemdConfig& config) {
  auto* model = static_cast<UnitModel*>(platform.model());
  return model != nullptr && model->Watches(config) ? model : nullptr;
}

// Whether the states of the units may be asked of systemd now: always by a
// change, and on the read path only where no model keeps them (a configured
// systemctl stand-in, a forked child). A read never waits on the bus or a
// command: while its model has no state (systemd not reached) it fails.
bool MayAskSystemd(UnitModel* model) {
  if (model == nullptr || Platform::InChange() || !model->Running()) return true;
  return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND,
                                   "the state of the units is not known yet: systemd not reached"));
}

// The states of `units`: the live model's when it has them, else asked of
// systemd now (MayAskSystemd).
bool UnitStates(Platform& platform, const SystemdConfig& config,
                const std::vector<std::string>& units, std::vector<UnitState>* out) {
  UnitModel* model = ModelOf(platform, config);
  std::shared_ptr<const UnitsSeen> seen = model != nullptr ? model->Seen() : nullptr;
  if (seen != nullptr) {
    std::vector<UnitState> states;
    for (const std::string& unit : units) {
      const WatchedUnit* watched = seen->Find(unit);
      if (watched == nullptr) break;
      states.push_back(watched->state);
    }
    if (states.size() == units.size()) {
      out->swap(states);
      return true;
    }
  }
  return MayAskSystemd(model) && ShowUnits(config, units, out);
}

// After a change: the model shows it before the call answers.
void Refreshed(Platform& platform) {
  SystemdConfig config;
  if (!LoadSystemdConfig(platform, &config)) return;
  if (UnitModel* model = ModelOf(platform, config)) model->Refresh();
}

// The unit that carries "ssh-shell" now, and whether it is the socket.
bool SshUnit(Platform& platform, const SystemdConfig& config, std::string* unit, bool* socket,
             std::vector<UnitState>* states) {
  std::vector<UnitState> found;
  if (!UnitStates(platform, config, {config.ssh_socket_unit, config.ssh_shell_unit}, &found)) {
    return false;
  }
  switch (config.ssh_activation) {
    case SshActivation::kSocket:
      *socket = true;
      break;
    case SshActivation::kService:
      *socket = false;
      break;
    case SshActivation::kAuto:
      // Once stopped, a socket-activated daemon is known by our drop-in.
      *socket = found[0].Enabled() ||
                access(DropInPath(platform, config.ssh_socket_unit).c_str(), F_OK) == 0;
      break;
  }
  *unit = *socket ? config.ssh_socket_unit : config.ssh_shell_unit;
  if (states != nullptr) states->swap(found);
  return true;
}

uint32_t TelnetPort(Platform& platform) {
  PortRegistry registry;
  if (!ReadPortRegistry(platform, &registry).ok()) return kTelnetUnitPort;
  auto it = registry.find("telnet");
  return it != registry.end() ? it->second : kTelnetUnitPort;
}

// A start or restart has worked when the daemon listens on its port (when
// it has one of ours) and systemd still counts its unit active, so that a
// daemon that died at once is not mistaken for one on its way up.
bool ConfirmRunning(const SystemdConfig& config, const std::string& unit, uint32_t port) {
  if (port != 0 && !WaitForListeningPort(port, config.listen_timeout_ms)) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND,
                                     "%s: nothing listens on port %u within %d ms", unit.c_str(),
                                     port, config.listen_timeout_ms));
  }
  std::vector<UnitState> states;
  if (!ShowUnits(config, {unit}, &states)) return false;
  if (!states[0].Active()) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND, "%s is %s after its start", unit.c_str(),
                                     states[0].active_state.c_str()));
  }
  return true;
}

class SystemdServices : public ServiceManager {
 public:
  bool IsEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) const override {
    SystemdConfig config;
    if (!LoadSystemdConfig(platform, &config)) return false;
    std::vector<UnitState> states;
    if (IsSsh(service)) {
      std::string unit;
      bool socket = false;
      if (!SshUnit(platform, config, &unit, &socket, &states)) return false;
      // On while a daemon serves: its unit, or the socket that starts it,
      // is active, enabled or not (that is drift, shown by the status).
      *enabled = states[socket ? 0 : 1].Active() || states[1].Active();
      return true;
    }
    const std::string& unit = config.UnitOf(service);
    if (unit.empty()) {
      *enabled = false;
      return true;
    }
    if (!UnitStates(platform, config, {unit}, &states)) return false;
    *enabled = states[0].Active();
    return true;
  }

  void Open(Platform& platform) const override {
    SystemdConfig config;
    // A configured systemctl is a stand-in that also answers the queries.
    if (!LoadSystemdConfig(platform, &config) || config.systemctl_configured) return;
    std::shared_ptr<const KeyValues> conf = platform.SystemConf();
    std::string nft;
    if (ValueOr(*conf, kFirewallApplyKey, "no") == "yes") {
      nft = ValueOr(*conf, kNftCommandKey, "");
      if (nft.empty()) nft = FindExecutable("/usr/sbin/nft", "nft");
    }
    auto model = std::make_shared<UnitModel>(&platform, config, nft);
    // The first state before the root serves reads (at most the wait of a
    // refresh; an unreachable systemd is tried again, soon at first).
    model->WaitForFirstState();
    platform.AttachModel(std::move(model));
  }

  bool Observe(Platform& platform, ObservedMachine* out) const override {
    SystemdConfig config;
    if (!LoadSystemdConfig(platform, &config)) return false;
    const struct {
      const char* service;
      const std::string* unit;
    } kUnits[] = {{"ssh-shell", &config.ssh_shell_unit},
                  {"ssh-shell socket", &config.ssh_socket_unit},
                  {"telnet", &config.telnet_unit},
                  {"rsyncd", &config.rsyncd_unit},
                  {"sftp", &config.sftp_unit}};
    ObservedMachine seen_now;
    UnitModel* model = ModelOf(platform, config);
    std::shared_ptr<const UnitsSeen> seen = model != nullptr ? model->Seen() : nullptr;
    std::vector<std::string> names;
    for (const auto& u : kUnits) {
      if (!u.unit->empty()) names.push_back(*u.unit);
    }
    std::vector<UnitState> states;
    if (seen == nullptr && !(MayAskSystemd(model) && ShowUnits(config, names, &states))) {
      return false;
    }
    size_t next = 0;
    for (const auto& u : kUnits) {
      if (u.unit->empty()) continue;
      ObservedUnit unit;
      unit.service = u.service;
      unit.unit = *u.unit;
      const WatchedUnit* watched = seen != nullptr ? seen->Find(*u.unit) : nullptr;
      const UnitState& state = watched != nullptr ? watched->state : states[next];
      ++next;
      unit.load_state = state.load_state;
      unit.active_state = state.active_state;
      unit.unit_file_state = state.unit_file_state;
      seen_now.units.push_back(unit);
      if (watched != nullptr && *u.unit == config.ssh_shell_unit) {
        seen_now.ssh_main_pid = watched->main_pid;
      }
    }
    if (seen != nullptr) {
      seen_now.live = true;
      seen_now.ssh_running_known = true;
      for (const ListeningSocket& s : seen->ssh_sockets) {
        if (std::find(seen_now.ssh_running_ports.begin(), seen_now.ssh_running_ports.end(),
                      s.port) == seen_now.ssh_running_ports.end()) {
          seen_now.ssh_running_ports.push_back(s.port);
        }
        seen_now.ssh_running_addresses.push_back(s.address);
      }
      seen_now.firewall_known = seen->firewall_known;
      seen_now.firewall_loaded = seen->firewall_loaded;
      seen_now.firewall_accepts = seen->firewall_accepts;
    }
    *out = std::move(seen_now);
    return true;
  }

  bool Start(Platform& platform, const ServiceInfo& service) const override {
    SystemdConfig config;
    std::string unit;
    uint32_t port = 0;
    const bool started = Prepare(platform, service, &config, &unit, &port) &&
                         RunStarting(config, {"enable", "--now", "--", unit}, unit) &&
                         ConfirmRunning(config, unit, port);
    Refreshed(platform);
    return started;
  }

  bool Stop(Platform& platform, const ServiceInfo& service) const override {
    SystemdConfig config;
    std::string unit;
    uint32_t port = 0;
    const bool stopped = Prepare(platform, service, &config, &unit, &port) &&
                         RunSystemctl(config, {"disable", "--now", "--", unit}) &&
                         StopSocketStartedSshd(service, config, unit);
    Refreshed(platform);
    return stopped;
  }

  bool Restart(Platform& platform, const ServiceInfo& service) const override {
    SystemdConfig config;
    std::string unit;
    uint32_t port = 0;
    // The socket's daemon goes first: it holds the socket's listener, which
    // would keep the socket from binding its port again.
    const bool restarted = Prepare(platform, service, &config, &unit, &port) &&
                           StopSocketStartedSshd(service, config, unit) &&
                           RunStarting(config, {"restart", "--", unit}, unit) &&
                           ConfirmRunning(config, unit, port);
    Refreshed(platform);
    return restarted;
  }

 private:
  static bool IsSsh(const ServiceInfo& service) { return std::string(service.name) == "ssh-shell"; }

  // A socket-activated sshd runs as the service unit the socket started; it
  // keeps the listener after the socket stops. Stopping it leaves the
  // sessions it serves alone (OpenSSH's unit kills only the listener).
  static bool StopSocketStartedSshd(const ServiceInfo& service, const SystemdConfig& config,
                                    const std::string& unit) {
    if (!IsSsh(service) || unit != config.ssh_socket_unit) return true;
    std::vector<UnitState> states;
    if (!ShowUnits(config, {config.ssh_shell_unit}, &states)) return false;
    return !states[0].Active() || RunSystemctl(config, {"stop", "--", config.ssh_shell_unit});
  }

  // The configuration, the unit of `service` and the port its daemon is to
  // listen on (0: not watched); a socket's drop-in is brought up to date.
  static bool Prepare(Platform& platform, const ServiceInfo& service, SystemdConfig* config,
                      std::string* unit, uint32_t* port) {
    if (!LoadSystemdConfig(platform, config)) return false;
    if (IsSsh(service)) {
      bool socket = false;
      SshdSettings settings;
      if (!SshUnit(platform, *config, unit, &socket, nullptr) ||
          !ReadSshdSettings(platform, &settings)) {
        return false;
      }
      *port = settings.port;
      return !socket || SyncPortDropIn(platform, *config, *unit, settings.port);
    }
    *unit = config->UnitOf(service);
    if (unit->empty()) {
      return RaiseOnFailure(
          ORVA_ERROR(OLIBC_ERR_UNKNOWN_SERVICE, "no unit is configured for %s", service.name));
    }
    if (service.id == SERVICE_TELNET) {
      *port = TelnetPort(platform);
      return SyncPortDropIn(platform, *config, *unit, *port == kTelnetUnitPort ? 0 : *port);
    }
    return true;
  }
};

class SystemdSshd : public SshDaemonControl {
 public:
  bool FollowConfig(Platform& platform, const SshdSettings& stored) const override {
    SystemdConfig config;
    std::string unit;
    bool socket = false;
    if (!LoadSystemdConfig(platform, &config) ||
        !SshUnit(platform, config, &unit, &socket, nullptr)) {
      return false;
    }
    return !socket || SyncPortDropIn(platform, config, unit, stored.port);
  }
};

// Whether the root's rules are loaded into the kernel (firewall_apply); then
// the nft program to do it with and the deadlines.
bool NftLoads(Platform& platform, bool* loads, std::string* nft, SystemdConfig* config) {
  std::shared_ptr<const KeyValues> conf = platform.SystemConf();
  *loads = ValueOr(*conf, kFirewallApplyKey, "no") == "yes";
  if (!*loads) return true;
  *nft = ValueOr(*conf, kNftCommandKey, "");
  if (nft->empty()) *nft = FindExecutable("/usr/sbin/nft", "nft");
  if (nft->empty() || (*nft)[0] != '/') {
    return RaiseOnFailure(
        ORVA_ERROR(OLIBC_ERR_COMMAND, "no nft at an absolute path: \"%s\"", nft->c_str()));
  }
  return LoadSystemdConfig(platform, config);
}

class NftFirewall : public FirewallApplier {
 public:
  bool Apply(Platform& platform, const std::string& rules_path) const override {
    bool loads = false;
    std::string nft;
    SystemdConfig config;
    if (!NftLoads(platform, &loads, &nft, &config)) return false;
    if (!loads) return true;
    // The file replaces only the platform's table, in one transaction:
    // checked first, so that a refused file leaves the loaded rules alone.
    const bool loaded =
        RaiseOnFailure(RunCommandToSuccess({nft, "-c", "-f", rules_path}, config.command_timeout_ms,
                                           OLIBC_ERR_REJECTED)) &&
        RaiseOnFailure(RunCommandToSuccess({nft, "-f", rules_path}, config.command_timeout_ms,
                                           OLIBC_ERR_COMMAND));
    Refreshed(platform);
    return loaded;
  }
  // The kernel's table, not the file: a load that failed left the old one.
  bool AcceptedPorts(Platform& platform, const std::string&, bool* filters,
                     std::set<uint32_t>* ports) const override {
    std::string nft;
    SystemdConfig config;
    *filters = false;
    bool loads = false;
    if (!NftLoads(platform, &loads, &nft, &config)) return false;
    // No table of ours loaded: nothing of the platform filters.
    return !loads || QueryAcceptedPorts(nft, config.command_timeout_ms, filters, ports);
  }
  bool RunsDaemons() const override { return true; }
};

}  // namespace

const Backend& SystemdBackend() {
  static const SystemdServices services;
  static const SystemdSshd sshd;
  static const NftFirewall firewall;
  static const Backend backend = {"systemd", &services, &sshd, &firewall};
  return backend;
}

}  // namespace orva
