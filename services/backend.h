// The seam between the platform's shared parts (root, files, sshd_config
// editing, port registry, event log) and the machinery that makes a setting
// real. A backend is three small interfaces:
//
//   ServiceManager    switches the appliance's services and reports them;
//   SshDaemonControl  makes the SSH daemon's launcher follow sshd_config;
//   FirewallApplier   loads the generated firewall rules.
//
// Two backends exist: "simulated" (the default: service states are files
// under the root, nothing runs) and "systemd" (systemd units, OpenSSH and
// nftables of the machine). The key `platform` of the root's etc/system.conf
// selects one when the root is opened (ORVAPlatformSetRoot, or the first use
// of $ORVA_ROOT); the selection holds until the root is opened again.
//
// Backends are immutable singletons: every method takes the Platform it
// works for, may be called from several threads at once and raises the
// last error on failure.
#ifndef ORVA_SERVICES_BACKEND_H_
#define ORVA_SERVICES_BACKEND_H_

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

namespace orva {

class Platform;
struct ServiceInfo;
struct SshdSettings;

// What a backend sees of the machine now, for the status and the truth
// rules: the units (or state files) of the services, the sockets the SSH
// daemon listens on, what the loaded firewall accepts.
struct ObservedUnit {
  std::string service;  // "ssh-shell", "ssh-shell socket", "telnet", ...
  std::string unit;     // the systemd unit, or the state file
  std::string load_state, active_state, unit_file_state;
};
struct ObservedMachine {
  bool live = false;  // kept current by events (else read for this call)
  std::vector<ObservedUnit> units;
  bool ssh_running_known = false;  // a daemon runs whose sockets could be seen
  std::vector<uint32_t> ssh_running_ports;
  std::vector<std::string> ssh_running_addresses;
  uint32_t ssh_main_pid = 0;  // 0 when unknown
  bool firewall_known = false;
  bool firewall_loaded = false;
  std::set<uint32_t> firewall_accepts;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Called once when a root is opened, before its platform is shared: a
  // backend that keeps a live model attaches it here.
  virtual void Open(Platform&) const {}
  // What the backend sees of the machine now (see ObservedMachine).
  virtual bool Observe(Platform& platform, ObservedMachine* out) const = 0;
  // Whether `service` is enabled (and, where a daemon runs, running).
  virtual bool IsEnabled(Platform& platform, const ServiceInfo& service, bool* enabled) const = 0;
  // Enables and starts `service`; starting a running service succeeds.
  virtual bool Start(Platform& platform, const ServiceInfo& service) const = 0;
  // Stops and disables `service`; stopping a stopped service succeeds.
  virtual bool Stop(Platform& platform, const ServiceInfo& service) const = 0;
  // Restarts `service`, so that it reads its configuration again.
  virtual bool Restart(Platform& platform, const ServiceInfo& service) const = 0;
};

class SshDaemonControl {
 public:
  virtual ~SshDaemonControl() = default;
  // Called after `stored` was written to sshd_config and before "ssh-shell"
  // is restarted or started with it: whatever else must carry the settings
  // for the daemon to use them is updated here. Restarts nothing.
  virtual bool FollowConfig(Platform& platform, const SshdSettings& stored) const = 0;
};

class FirewallApplier {
 public:
  virtual ~FirewallApplier() = default;
  // Loads the rules file at `rules_path` (a complete nftables script that
  // replaces only the platform's table), or does nothing where loading is
  // not configured.
  virtual bool Apply(Platform& platform, const std::string& rules_path) const = 0;
  // The TCP ports the loaded rules accept into *ports, with *filters true;
  // *filters false (ports untouched) where this backend loads no rules of
  // the platform, or none are loaded, so that nothing is filtered by them.
  virtual bool AcceptedPorts(Platform& platform, const std::string& rules_path, bool* filters,
                             std::set<uint32_t>* ports) const = 0;
  // Whether the backend's services are daemons listening on their ports.
  virtual bool RunsDaemons() const = 0;
};

struct Backend {
  const char* name;
  const ServiceManager* services;
  const SshDaemonControl* sshd;
  const FirewallApplier* firewall;
};

// The system.conf key that names the backend, and its default value.
extern const char kPlatformKey[];          // "platform"
extern const char kDefaultPlatformName[];  // "simulated"

// The backend called `name`, or null.
const Backend* BackendByName(const std::string& name);

}  // namespace orva

#endif  // ORVA_SERVICES_BACKEND_H_
