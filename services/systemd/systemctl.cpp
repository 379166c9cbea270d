/*
 * Turns system.conf into a SystemdConfig and uses it to run systemctl and read unit states.
 * LoadSystemdConfig gets the parsed settings through the platform's Derived store and copies them
 * to the caller; ShowUnits and RunSystemctl then take the command path and deadline from that
 * copy. ShowUnits asks the bus first unless a systemctl is configured, and otherwise has
 * ParseShowOutput match the printed blocks to the units by position. Parsed settings and states
 * are built in locals and handed over only when complete, so a parse failure leaves the caller's
 * output as it was.
 */
#include "services/systemd/systemctl.h"

#include <stdlib.h>

#include "platform/orva_services.h"
#include "services/key_value.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/root.h"
#include "services/run_command.h"
#include "services/system_conf.h"
#include "services/systemd/unit_bus.h"

namespace orva {
namespace {

// Unit names go to systemctl as arguments: never an option, never a path.
bool IsUnitName(const std::string& name) {
  // The leading '-' check keeps a name from being read as an option, and '/' is refused below
  // because it is not in the allowed set. With the suffix rule, "ssh.service" passes while "ssh"
  // does not.
  if (name.empty() || name[0] == '-' || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@' || c == ':' || c == '\\';
    if (!ok) return false;
  }
  return name.find('.') != std::string::npos;  // a unit type suffix
}

bool UnitSetting(const KeyValues& conf, const char* key, const char* def, bool allow_none,
                 std::string* out) {
  *out = ValueOr(conf, key, def);
  // A key set to "" arrives here as an empty value, so rsyncd_unit="" means no unit rather than
  // the default rsync.service.
  if (out->empty() && allow_none) return true;
  if (!IsUnitName(*out)) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT,
                                     "system.conf: %s \"%s\" is not a unit name", key,
                                     out->c_str()));
  }
  return true;
}

// Leaves *out alone when the key is absent, which keeps the default set in SystemdConfig.
bool Milliseconds(const KeyValues& conf, const char* key, int* out) {
  auto it = conf.find(key);
  if (it == conf.end()) return true;
  char* end = nullptr;
  long value = strtol(it->second.c_str(), &end, 10);
  // *end catches trailing text such as "5s"; a number too large for long is clamped by strtol and
  // then fails the upper bound.
  if (it->second.empty() || *end != '\0' || value < 1 || value > 600000) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT,
                                     "system.conf: %s \"%s\" is not 1 to 600000 milliseconds", key,
                                     it->second.c_str()));
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

const std::string& SystemdConfig::UnitOf(const ServiceInfo& service) const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::string kNone;
  std::string name = service.name;
  if (name == "ssh-shell") return ssh_shell_unit;
  if (name == "sftp") return sftp_unit;
  if (name == "rsyncd") return rsyncd_unit;
  if (name == "telnet") return telnet_unit;
  return kNone;
}

namespace {

bool ParseSystemdConfig(const std::string& root, const KeyValues& conf_values, SystemdConfig* out) {
  const KeyValues* conf = &conf_values;
  SystemdConfig config;
  config.root = root;
  std::string command = ValueOr(*conf, "systemctl_command", "");
  // Noted before the fallback search, since a path found by FindExecutable must not switch
  // ShowUnits away from the bus.
  config.systemctl_configured = !command.empty();
  config.systemctl = command.empty() ? FindExecutable("/usr/bin/systemctl", "systemctl") : command;
  if (config.systemctl.empty() || config.systemctl[0] != '/') {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_COMMAND, "no systemctl at an absolute path: \"%s\"",
                                     config.systemctl.c_str()));
  }
  std::string activation = ValueOr(*conf, "ssh_activation", "auto");
  if (activation == "socket") {
    config.ssh_activation = SshActivation::kSocket;
  } else if (activation == "service") {
    config.ssh_activation = SshActivation::kService;
  } else if (activation != "auto") {
    return RaiseOnFailure(ORVA_ERROR(
        OLIBC_ERR_INVALID_ARGUMENT,
        "system.conf: ssh_activation \"%s\" is none of socket, service, auto", activation.c_str()));
  }
  if (!Milliseconds(*conf, "command_timeout_ms", &config.command_timeout_ms) ||
      !Milliseconds(*conf, "listen_timeout_ms", &config.listen_timeout_ms) ||
      !Milliseconds(*conf, "model_period_ms", &config.model_period_ms) ||
      !UnitSetting(*conf, "ssh_shell_unit", "ssh.service", false, &config.ssh_shell_unit) ||
      !UnitSetting(*conf, "ssh_socket_unit", "ssh.socket", false, &config.ssh_socket_unit) ||
      !UnitSetting(*conf, "sftp_unit", "", true, &config.sftp_unit) ||
      !UnitSetting(*conf, "rsyncd_unit", "rsync.service", true, &config.rsyncd_unit) ||
      !UnitSetting(*conf, "telnet_unit", "orva-telnet.socket", false, &config.telnet_unit)) {
    return false;
  }
  *out = std::move(config);
  return true;
}

}  // namespace

bool LoadSystemdConfig(Platform& platform, SystemdConfig* out) {
  // The type is erased here, so the cast below must name the same type the lambda stores.
  std::shared_ptr<const void> value;
  if (!platform.Derived(
          "systemd-config",
          [&](WatchedVersions* deps, std::shared_ptr<const void>* result) {
            // Ties the stored config to system.conf, so that an edit of the file leads to a new
            // parse.
            platform.RecordFile(deps, platform.Path(kSystemConfPath));
            auto config = std::make_shared<SystemdConfig>();
            if (!ParseSystemdConfig(platform.root(), *platform.SystemConf(), config.get())) {
              return false;
            }
            *result = std::move(config);
            return true;
          },
          &value)) {
    return false;
  }
  *out = *static_cast<const SystemdConfig*>(value.get());
  return true;
}

bool UnitState::Enabled() const {
  return unit_file_state == "enabled" || unit_file_state == "enabled-runtime";
}

// "activating" does not count, so a unit still on its way up is not reported as running.
bool UnitState::Active() const { return active_state == "active" || active_state == "reloading"; }

bool ParseShowOutput(const std::string& text, size_t count, std::vector<UnitState>* out) {
  // Starts with one block because a blank line opens the next: n units need n - 1 separators.
  std::vector<UnitState> states(1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      states.emplace_back();  // the next unit's block
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // a warning on stderr, not a property
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    UnitState& state = states.back();
    if (key == "LoadState") state.load_state = value;
    if (key == "UnitFileState") state.unit_file_state = value;
    if (key == "ActiveState") state.active_state = value;
  }
  // Only surplus empty blocks go: for 2 units and a trailing blank line, 3 blocks become 2. An
  // empty block within the count stays and is refused below.
  while (!states.empty() && states.back().load_state.empty() &&
         states.back().active_state.empty() && states.size() > count) {
    states.pop_back();  // after the last block's blank line
  }
  if (states.size() != count) {
    return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE, "systemctl show reported %zu units for %zu",
                                     states.size(), count));
  }
  // UnitFileState may stay empty; the other two may not.
  for (const UnitState& s : states) {
    if (s.load_state.empty() || s.active_state.empty()) {
      return RaiseOnFailure(
          ORVA_ERROR(OLIBC_ERR_PARSE, "systemctl show left out a unit's LoadState or ActiveState"));
    }
  }
  out->swap(states);
  return true;
}

bool ShowUnits(const SystemdConfig& config, const std::vector<std::string>& units,
               std::vector<UnitState>* out) {
  // A failed bus query is not final: the command below answers instead.
  if (!config.systemctl_configured && QueryUnitsOverBus(config.root, units, out)) return true;
  std::vector<std::string> argv = {config.systemctl, "show",
                                   "--property=LoadState,UnitFileState,ActiveState", "--"};
  // Order matters: the unit's name is not among the requested properties, so position alone ties a
  // block to its unit.
  argv.insert(argv.end(), units.begin(), units.end());
  CommandResult result;
  return RaiseOnFailure(
             RunCommandToSuccess(argv, config.command_timeout_ms, OLIBC_ERR_COMMAND, &result)) &&
         ParseShowOutput(result.output, units.size(), out);
}

// Adds no "--" of its own; callers put it before unit names.
bool RunSystemctl(const SystemdConfig& config, const std::vector<std::string>& args,
                  CommandResult* result) {
  std::vector<std::string> argv = {config.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return RaiseOnFailure(
      RunCommandToSuccess(argv, config.command_timeout_ms, OLIBC_ERR_COMMAND, result));
}

}  // namespace orva
