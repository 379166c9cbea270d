#include "services/sshd_check.h"

#include <unistd.h>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "services/root.h"
#include "services/run_command.h"

namespace orva {
namespace {

constexpr int kTimeoutMs = 20000;
constexpr char kCheckHostKey[] = "check_host_ed25519_key";

// sshd reports the missing runtime directory of a daemon that never ran
// here only after it has parsed the whole configuration and loaded the
// host keys, so at that point the configuration itself has passed.
constexpr char kPrivsepDirMissing[] = "Missing privilege separation directory";

// The throwaway host key, made on first use; "" when it cannot be made.
std::string CheckHostKey(const std::string& root) {
  std::string dir = RootPath(root, kSshStateDir);
  std::string key = dir + "/" + kCheckHostKey;
  if (access(key.c_str(), R_OK) == 0) return key;
  std::string keygen = FindExecutable("/usr/bin/ssh-keygen", "ssh-keygen");
  if (keygen.empty() || !MakeDirectories(dir, 0700)) return "";
  DirLock lock;
  if (!lock.Acquire(dir)) return "";
  if (access(key.c_str(), R_OK) == 0) return key;  // made by another writer meanwhile
  std::string fresh = key + ".new";
  unlink(fresh.c_str());
  unlink((fresh + ".pub").c_str());
  CommandResult result;
  bool made = RunCommand({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", fresh},
                         kTimeoutMs, &result) &&
              result.exited && result.exit_code == 0 && rename(fresh.c_str(), key.c_str()) == 0;
  unlink((fresh + ".pub").c_str());
  if (!made) {
    unlink(fresh.c_str());
    return "";
  }
  return key;
}

}  // namespace

bool CheckSshdConfig(const std::string& root, const std::string& path) {
  std::string sshd = FindExecutable("/usr/sbin/sshd", "sshd");
  if (sshd.empty()) return true;
  std::vector<std::string> argv = {sshd, "-t", "-f", path};
  std::string key = CheckHostKey(root);
  // The -o value is parsed as a configuration line: quote the path, and
  // leave out a path that quoting cannot carry.
  if (!key.empty() && key.find('"') == std::string::npos) {
    argv.push_back("-o");
    argv.push_back("HostKey=\"" + key + "\"");
  }
  CommandResult result;
  if (!RunCommand(argv, kTimeoutMs, &result)) return false;
  if (!result.exited) return ORVA_FAIL(OLIBC_ERR_COMMAND);
  if (result.exit_code == 0) return true;
  if (result.output.find(kPrivsepDirMissing) != std::string::npos) return true;
  return ORVA_FAIL(OLIBC_ERR_REJECTED);
}

}  // namespace orva
