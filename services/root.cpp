/*
 * Defines the platform's file locations relative to its root, and the function that joins the two.
 */
#include "services/root.h"


namespace orva {

const char kSystemConfPath[] = "etc/system.conf";
const char kSshDir[] = "etc/ssh";
const char kSshdConfigPath[] = "etc/ssh/sshd_config";
const char kSshdDropInDir[] = "etc/ssh/sshd_config.d";
const char kPortsConfPath[] = "etc/ports.conf";
const char kFaultsConfPath[] = "etc/faults.conf";
const char kFirewallDir[] = "etc/firewall";
const char kFirewallRulesPath[] = "etc/firewall/rules.nft";
const char kServicesDir[] = "var/lib/services";
const char kSshStateDir[] = "var/lib/ssh";
const char kLogDir[] = "var/log";
const char kEventsDbPath[] = "var/log/events.db";
const char kWebApiDir[] = "var/lib/webapi";
const char kSnapshotsDir[] = "var/lib/snapshots";

// The closing nullptr marks the end, since the header's declaration gives no length.
const char* const kWrittenDirs[] = {"etc",        kSshDir,       kSshdDropInDir, kFirewallDir,
                                    kServicesDir, kSnapshotsDir, kSshStateDir, nullptr};

// The slash is added unconditionally: "/srv" and "etc/ssh" give "/srv/etc/ssh", while a root of
// "/" would give "//etc/ssh".
std::string RootPath(const std::string& root, const char* relative) {
  std::string path = root;
  path += '/';
  path += relative;
  return path;
}

}  // namespace orva
