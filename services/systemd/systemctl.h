// The systemd backend's view of the machine: which units carry the
// appliance's services and how systemctl is run, from the root's
// etc/system.conf, and systemctl itself (through the no-shell runner).
//
// system.conf keys (all optional):
//   systemctl_command    absolute path of systemctl (default: found in PATH)
//   command_timeout_ms   deadline of one command (default 5000)
//   listen_timeout_ms    wait for a started daemon's port (default 2000)
//   ssh_shell_unit       "ssh-shell" (default ssh.service)
//   ssh_socket_unit      its socket-activated form (default ssh.socket)
//   ssh_activation       "socket", "service" or "auto" (default: socket when
//                        the socket unit is enabled or carries our drop-in)
//   sftp_unit            "sftp" (default none: reported off, not switchable)
//   rsyncd_unit          "rsyncd" (default rsync.service)
//   telnet_unit          telnet (default orva-telnet.socket)
#ifndef ORVA_SERVICES_SYSTEMD_SYSTEMCTL_H_
#define ORVA_SERVICES_SYSTEMD_SYSTEMCTL_H_

#include <string>
#include <vector>

#include "services/run_command.h"
#include "services/services.h"

namespace orva {

class Platform;

enum class SshActivation { kAuto, kSocket, kService };

struct SystemdConfig {
  std::string root;
  std::string systemctl;
  // Named in system.conf: then it also answers the queries, which otherwise
  // go to systemd's bus directly (unit_bus.h).
  bool systemctl_configured = false;
  int command_timeout_ms = 5000;
  int listen_timeout_ms = 2000;
  // How often the live model looks at what sends no event (unit_model.h).
  int model_period_ms = 2000;
  std::string ssh_shell_unit;
  std::string ssh_socket_unit;
  SshActivation ssh_activation = SshActivation::kAuto;
  std::string sftp_unit;  // "" when the machine has none
  std::string rsyncd_unit;
  std::string telnet_unit;

  // The unit configured for `service`; "" when there is none.
  const std::string& UnitOf(const ServiceInfo& service) const;
};

// The configuration of `platform`, derived once per version of its
// system.conf. OLIBC_ERR_COMMAND when no systemctl is found,
// OLIBC_ERR_INVALID_ARGUMENT when a unit name or number is malformed.
bool LoadSystemdConfig(Platform& platform, SystemdConfig* out);

// A unit as systemd reports it.
struct UnitState {
  std::string load_state;       // "loaded", "not-found", "masked", ...
  std::string unit_file_state;  // "enabled", "disabled", "static", ...
  std::string active_state;     // "active", "inactive", "failed", ...

  bool Enabled() const;  // enabled at boot (also for this boot only)
  bool Active() const;   // running, listening or reloading
};

// The states of `units`, in their order: from systemd's bus, else from one
// `systemctl show`.
bool ShowUnits(const SystemdConfig& config, const std::vector<std::string>& units,
               std::vector<UnitState>* out);

// Runs `systemctl <args>`; OLIBC_ERR_COMMAND when it fails or overruns the
// deadline. *result (when given) receives how it ended and what it printed.
bool RunSystemctl(const SystemdConfig& config, const std::vector<std::string>& args,
                  CommandResult* result = nullptr);

// Parses `systemctl show` output for `count` units into *out.
bool ParseShowOutput(const std::string& text, size_t count, std::vector<UnitState>* out);

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEMD_SYSTEMCTL_H_
