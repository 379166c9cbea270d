// ORVAPlatformStatusGet: the live model as people and tools see it, with
// the drift between what is configured and what runs.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/backend.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/services.h"
#include "services/ssh_conf_store.h"
#include "services/sshd_check.h"

namespace orva {
namespace {

// Used when the port registry cannot be read or has no telnet entry.
constexpr uint32_t kDefaultTelnetPort = 23;

// Text for drift messages: ports 22 and 2200 give "22, 2200", and an empty list gives "none", so
// the sentence still reads.
std::string PortList(const std::vector<uint32_t>& ports) {
  std::string text;
  for (uint32_t p : ports) text += (text.empty() ? "" : ", ") + std::to_string(p);
  return text.empty() ? "none" : text;
}

// Makes two port lists comparable whatever their order or repeats: 2200, 22, 22 becomes 22, 2200.
// The sort must come first, since std::unique drops only neighbouring equals.
std::vector<uint32_t> Sorted(std::vector<uint32_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// The start of process `pid`, in seconds since the epoch; 0 when unknown.
time_t ProcessStart(uint32_t pid) {
  std::string stat, machine;
  bool alive = false;
  // A process that has just ended has no start: not a failure.
  if (pid == 0 || !ReadFileIfExists("/proc/" + std::to_string(pid) + "/stat", &stat, &alive).ok() ||
      !alive || !ReadWholeFile("/proc/stat", &machine).ok()) {
    return 0;
  }
  // Field 22 (starttime, clock ticks after boot), counted after the
  // command name's closing parenthesis, which may itself hold blanks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long ticks = 0;
  const char* p = stat.c_str() + close + 2;
  // The scan starts on the state letter, field 3, and each blank moves to the next field, so after
  // 19 blanks p stands on the first digit of field 22.
  for (int field = 3; field < 22 && *p != '\0'; ++p) {
    if (*p == ' ') ++field;
  }
  if (sscanf(p, "%llu", &ticks) != 1) return 0;
  const size_t btime = machine.find("btime ");
  if (btime == std::string::npos) return 0;
  const long long boot = atoll(machine.c_str() + btime + 6);
  const long hz = sysconf(_SC_CLK_TCK);
  // Ticks are counted from boot, so they are scaled to seconds and added to the boot time: btime
  // 1700000000 with 12345 ticks at 100 per second gives 1700000123.
  return hz > 0 ? static_cast<time_t>(boot + static_cast<long long>(ticks / hz)) : 0;
}

// The newest change time of sshd_config and of its drop-in directory's files.
time_t NewestSshdConfigChange(Platform& platform) {
  // Stays 0 when neither path can be examined, which the caller's comparison does not take for a
  // change.
  time_t newest = 0;
  struct stat st;
  if (stat(platform.Path(kSshdConfigPath).c_str(), &st) == 0) newest = st.st_mtime;
  if (stat(platform.Path(kSshdDropInDir).c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
  return newest;
}

// Adds at most one item per unit. The masked case is tested first because a masked unit that runs
// would also match "running but not enabled", with a less exact message.
void UnitDrift(const ObservedUnit& unit, std::vector<ORVADriftItem>* drift) {
  // A reloading unit still serves, so it counts as active; any other state, such as "failed" or
  // "activating", counts as not serving.
  const bool active = unit.active_state == "active" || unit.active_state == "reloading";
  const bool enabled =
      unit.unit_file_state == "enabled" || unit.unit_file_state == "enabled-runtime";
  if (unit.load_state == "masked" && active) {
    drift->push_back({unit.service, unit.unit + " is masked but running: it serves now and "
                                                "would not start again"});
  } else if (active && !enabled && unit.unit_file_state != "static" &&
             unit.unit_file_state != "indirect" && unit.unit_file_state != "generated") {
    // Static, indirect and generated units are left out above, because not being "enabled" is
    // their normal state and says nothing about whether they start at boot. An empty state is
    // worded as "not enabled".
    drift->push_back({unit.service, unit.unit + " is running but " +
                                        (unit.unit_file_state.empty() ? std::string("not enabled")
                                                                      : unit.unit_file_state) +
                                        ": it would not start at boot"});
  } else if (enabled && !active) {
    drift->push_back({unit.service, unit.unit + " is enabled but " + unit.active_state +
                                        ": nothing serves"});
  }
}

// Gathers configuration, observed units and firewall into a local status, then compares them to
// fill the drift list. Only a failed Observe fails the call; other reads that fail leave defaults
// or become a drift item, so a broken machine can still be described.
bool DescribeMachine(Platform& platform, ORVAPlatformStatus* out) {
  ORVAPlatformStatus status;
  status.backend = platform.backend().name;
  const ServiceManager& services = *platform.backend().services;
  ObservedMachine seen;
  if (!services.Observe(platform, &seen)) return false;
  status.live = seen.live;
  bool on = false;
  // A switch that cannot be read leaves its field at the struct's default, since `on` is copied
  // only on success.
  if (services.IsEnabled(platform, *ServiceByName("ssh-shell"), &on)) status.ssh_on = on;
  if (services.IsEnabled(platform, *ServiceByName("telnet"), &on)) status.telnet_on = on;
  std::shared_ptr<const SshdShown> shown;
  const bool configured = ReadSshdListenPorts(platform, &status.ssh_configured_ports,
                                              &status.ssh_listen_addresses) &&
                          ReadSshdShown(platform, &shown);
  SshdEffective effective;
  // The ciphers come from sshd's own output, so they stay unset when that output was not shown or
  // does not parse.
  if (configured && shown->shown && ParseSshdEffective(shown->output, &effective).ok()) {
    status.ssh_ciphers = effective.ciphers;
  }
  status.ssh_running_known = seen.ssh_running_known;
  status.ssh_running_ports = seen.ssh_running_ports;
  status.ssh_running_addresses = seen.ssh_running_addresses;
  PortRegistry registry;
  status.telnet_port = kDefaultTelnetPort;
  // The Status is only tested, not raised, so an unreadable registry means the default port and no
  // new last error from here.
  if (ReadPortRegistry(platform, &registry).ok() && registry.count("telnet") != 0) {
    status.telnet_port = registry["telnet"];
  }
  for (const ObservedUnit& unit : seen.units) {
    status.units.push_back(
        {unit.service, unit.unit, unit.load_state, unit.active_state, unit.unit_file_state});
    // A unit that is not installed is still listed, but gives no drift; neither does a machine
    // that is not live.
    if (seen.live && unit.load_state != "not-found") UnitDrift(unit, &status.drift);
  }
  status.firewall_known = seen.firewall_known;
  status.firewall_loaded = seen.firewall_loaded;
  status.firewall_accepts.assign(seen.firewall_accepts.begin(), seen.firewall_accepts.end());

  if (!configured) {
    status.drift.push_back({"ssh port", "sshd_config cannot be read (platform error 0x" +
                                            [] {
                                              // Pads the thread's last error to four hex digits: a
                                              // code of 0x1A reads 001A.
                                              char code[8];
                                              snprintf(code, sizeof code, "%04X",
                                                       static_cast<unsigned>(OLIBCErrGet()));
                                              return std::string(code);
                                            }() +
                                            ")"});
  } else if (status.ssh_running_known && !status.ssh_running_ports.empty()) {
    // With 2200 configured and 22 running, the message names both, since sshd takes a new port
    // only when it restarts or reloads.
    const std::vector<uint32_t> want = Sorted(status.ssh_configured_ports);
    const std::vector<uint32_t> have = Sorted(status.ssh_running_ports);
    if (want != have) {
      status.drift.push_back({"ssh port", "restart pending: sshd_config names " + PortList(want) +
                                              ", sshd listens on " + PortList(have)});
    } else {
      // Matching ports do not prove that sshd runs the current file, as another setting may have
      // changed; the times decide that.
      const time_t started = ProcessStart(seen.ssh_main_pid);
      // The kernel gives the boot time in whole seconds: a change within a
      // second of the start is not told apart from one before it.
      if (started != 0 && NewestSshdConfigChange(platform) > started + 1) {
        status.drift.push_back(
            {"ssh config", "restart pending: sshd_config changed after sshd started"});
      }
    }
  } else if (status.ssh_on && status.ssh_running_known) {
    status.drift.push_back({"ssh port", "the SSH shell is on but sshd listens on no port"});
  }
  if (status.firewall_known && status.firewall_loaded) {
    // Configured ports join the running ones while SSH is on, so the firewall is checked for the
    // port sshd will use after a restart as well. Running 22, configured 2200 and accepting 22
    // alone reports 2200.
    std::vector<uint32_t> reach = status.ssh_running_ports;
    if (status.ssh_on) {
      reach.insert(reach.end(), status.ssh_configured_ports.begin(),
                   status.ssh_configured_ports.end());
    }
    // Sorting also drops repeats, so a port that is both running and configured is reported once.
    for (uint32_t port : Sorted(reach)) {
      if (seen.firewall_accepts.count(port) == 0) {
        status.drift.push_back(
            {"firewall", "the loaded firewall drops SSH port " + std::to_string(port)});
      }
    }
    // Telnet's port is open exactly while telnet is on (unless SSH uses it).
    const uint32_t telnet = status.telnet_port;
    const bool accepted = seen.firewall_accepts.count(telnet) != 0;
    // An open telnet port is no drift when SSH needs the same port, even with telnet off.
    const bool ssh_uses = std::find(reach.begin(), reach.end(), telnet) != reach.end();
    if (status.telnet_on && !accepted) {
      status.drift.push_back(
          {"firewall", "the loaded firewall drops telnet port " + std::to_string(telnet)});
    } else if (!status.telnet_on && accepted && !ssh_uses) {
      status.drift.push_back({"firewall", "the loaded firewall accepts telnet port " +
                                              std::to_string(telnet) + " while telnet is off"});
    }
  }
  *out = std::move(status);
  return true;
}

}  // namespace
}  // namespace orva

// *out is written only on success: DescribeMachine moves its local status there as its last step.
ORVA_EXPORT int32_t ORVAPlatformStatusGet(ORVAPlatformStatus* out) {
  if (out == nullptr) {
    orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAPlatformStatusGet without a result"));
    return -1;
  }
  std::shared_ptr<orva::Platform> platform = orva::CurrentPlatform();
  if (platform == nullptr) return -1;
  return orva::DescribeMachine(*platform, out) ? 0 : -1;
}
