// ORVAPlatformSeedRoot: a fresh root with the appliance's defaults.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/event_log.h"
#include "services/export.h"
#include "services/file_util.h"
#include "services/firewall.h"
#include "services/last_error.h"
#include "services/platform.h"
#include "services/port_registry.h"
#include "services/root.h"
#include "services/services.h"
#include "services/simulated/service_states.h"

namespace orva {
namespace {

// Only supportssh is live here. The other keys stay commented out, so a fresh root leaves them
// unset.
constexpr char kDefaultSystemConf[] =
    "# System configuration of the appliance: key=\"value\" lines.\n"
    "# \"yes\" when the appliance offers the SSH shell.\n"
    "supportssh=\"yes\"\n"
    "# \"yes\" or \"no\" overrides the detection of the CPU's AES instructions\n"
    "# (for virtual machines that hide the flag).\n"
    "#hw_acc_cipher_support=\"yes\"\n"
    "# A program run as `<program> -f <rules file>` after each firewall change.\n"
    "#firewall_command=\"/usr/sbin/nft\"\n"
    "# The backend: \"simulated\" (settings land in files under this root) or\n"
    "# \"systemd\" (the machine's systemd units, OpenSSH and nftables).\n"
    "#platform=\"simulated\"\n";

// The uncommented Port line gives a fresh root a definite SSH port: the seed test reads back 22
// and expects the firewall rules to accept it.
constexpr char kDefaultSshdConfig[] =
    "# SSH daemon configuration of the appliance. The global Port and Ciphers\n"
    "# lines are managed by the administration interface; the rest is kept as\n"
    "# written.\n"
    "Port 22\n"
    "PermitRootLogin prohibit-password\n"
    "PubkeyAuthentication yes\n"
    "PasswordAuthentication yes\n"
    "KbdInteractiveAuthentication no\n"
    "UsePAM yes\n"
    "X11Forwarding no\n"
    "PrintMotd no\n"
    "AcceptEnv LANG LC_*\n"
    "Subsystem sftp /usr/lib/openssh/sftp-server\n";

// Called inside a RaisedFailure scope: what the functions that still raise
// the last error raise is kept there.
Status SeedRoot(const std::string& root, const RaisedFailure& raised) {
  // Mode 0700 keeps the SSH state and web API directories to their owner; the rest can be read by
  // everyone.
  static const struct {
    const char* dir;
    mode_t mode;
  } kDirs[] = {
      {"etc", 0755},        {kSshDir, 0755}, {kFirewallDir, 0755}, {kServicesDir, 0755},
      {kSshStateDir, 0700}, {kLogDir, 0755}, {kWebApiDir, 0700},
  };
  // The root comes first because everything below is created inside it. A failing step returns at
  // once and leaves the earlier ones in place; since existing files are kept, a second run picks
  // up where the first stopped.
  ORVA_RETURN_IF_ERROR(MakeDirectories(root, 0755));
  for (const auto& d : kDirs) ORVA_RETURN_IF_ERROR(MakeDirectories(RootPath(root, d.dir), d.mode));
  ORVA_RETURN_IF_ERROR(
      CreateFileIfMissing(RootPath(root, kSystemConfPath), kDefaultSystemConf, 0644));
  ORVA_RETURN_IF_ERROR(
      CreateFileIfMissing(RootPath(root, kSshdConfigPath), kDefaultSshdConfig, 0644));
  ORVA_RETURN_IF_ERROR(
      CreateFileIfMissing(RootPath(root, kPortsConfPath), DefaultPortRegistry(), 0644));
  // One state file for each table entry, up to the entry with a null name.
  for (const ServiceInfo* s = kServices; s->name != nullptr; ++s) {
    ORVA_RETURN_IF_ERROR(
        CreateFileIfMissing(ServiceStatePath(root, *s), DefaultServiceState(*s), 0644));
  }
  // The rules of the seeded states, as the root's own backend sees them.
  std::vector<OpenPort> ports;
  // Opened only now because the firewall rules are worked out from the configuration, port
  // registry and service states written above.
  std::shared_ptr<Platform> seeded = Platform::Open(root.c_str());
  // The && keeps a null platform from being dereferenced. Either failure becomes a Status through
  // the surrounding scope.
  ORVA_RETURN_IF_ERROR(raised.Of(seeded != nullptr && CollectOpenPorts(*seeded, &ports)));
  // An existing rules file is kept too, so seeding again does not rewrite rules to match changed
  // states.
  ORVA_RETURN_IF_ERROR(
      CreateFileIfMissing(RootPath(root, kFirewallRulesPath), FirewallRules(ports), 0644));
  return CreateEventLog(root);
}

}  // namespace
}  // namespace orva

extern "C" ORVA_EXPORT int32_t ORVAPlatformSeedRoot(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') {
    ::orva::RaiseError(
        ORVA_ERROR(OLIBC_ERR_INVALID_ARGUMENT, "ORVAPlatformSeedRoot without a root"));
    return -1;
  }
  orva::Status seeded;
  {
    // The inner block ends this scope before the error is raised below. Raised inside it, the
    // error would be kept by the scope instead of reaching the caller.
    orva::RaisedFailure raised;
    seeded = orva::SeedRoot(dir, raised);
  }
  return seeded.ok() ? 0 : (orva::RaiseError(seeded), -1);
}
