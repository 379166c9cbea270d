// The platform root: the directory under which every platform file lives.
#ifndef ORVA_SERVICES_ROOT_H_
#define ORVA_SERVICES_ROOT_H_

#include <string>

namespace orva {

// Relative paths of the files under the root.
extern const char kSystemConfPath[];     // etc/system.conf
extern const char kSshDir[];             // etc/ssh
extern const char kSshdConfigPath[];     // etc/ssh/sshd_config
extern const char kSshdDropInDir[];      // etc/ssh/sshd_config.d
extern const char kPortsConfPath[];      // etc/ports.conf
extern const char kFaultsConfPath[];     // etc/faults.conf
extern const char kFirewallDir[];        // etc/firewall
extern const char kFirewallRulesPath[];  // etc/firewall/rules.nft
extern const char kServicesDir[];        // var/lib/services
extern const char kSshStateDir[];        // var/lib/ssh (the check host key)
extern const char kLogDir[];             // var/log
extern const char kEventsDbPath[];       // var/log/events.db
extern const char kWebApiDir[];          // var/lib/webapi (the host's state)
extern const char kSnapshotsDir[];       // var/lib/snapshots

// The directories where an interrupted write may leave a temporary file.
extern const char* const kWrittenDirs[];

// `root` + "/" + `relative`.
std::string RootPath(const std::string& root, const char* relative);

}  // namespace orva

#endif  // ORVA_SERVICES_ROOT_H_
