#include "services/sshd_check.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/root.h"
#include "services/run_command.h"
#include "services/sshd_config.h"

namespace orva {
namespace {

constexpr int kTimeoutMs = 20000;
constexpr char kCheckHostKey[] = "check_host_ed25519_key";
constexpr size_t kMaxTestOutput = 256 * 1024;  // sshd -T prints about 4 KiB

// Debian's sshd; it checks for this directory only when run as root.
constexpr char kPrivsepDir[] = "/run/sshd";
constexpr char kPrivsepDirMissing[] = "Missing privilege separation directory";

// In the child, before exec: an empty /run with the directory, visible to
// this process only. Any step that fails leaves the rest undone (above all,
// nothing is mounted unless the namespace is private), and sshd then says
// the directory is missing.
void ProvidePrivsepDir() {
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  if (mount("none", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=64k") != 0) {
    return;
  }
  mkdir(kPrivsepDir, 0755);
}

// The throwaway host key, made on first use; "" when it cannot be made.
std::string CheckHostKey(const std::string& root) {
  std::string dir = RootPath(root, kSshStateDir);
  std::string key = dir + "/" + kCheckHostKey;
  if (access(key.c_str(), R_OK) == 0) return key;
  std::string keygen = FindExecutable("/usr/bin/ssh-keygen", "ssh-keygen");
  // Without the key (each failure logged), the test still runs: sshd then
  // loads the host keys the file names.
  if (keygen.empty() || !MakeDirectories(dir, 0700).ok()) return "";
  DirLock lock;
  if (!lock.Acquire(dir).ok()) return "";
  if (access(key.c_str(), R_OK) == 0) return key;  // made by another writer meanwhile
  std::string fresh = key + ".new";
  unlink(fresh.c_str());
  unlink((fresh + ".pub").c_str());
  bool made = RunCommandToSuccess({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", fresh},
                                  kTimeoutMs, OLIBC_ERR_COMMAND)
                  .ok();
  if (made && rename(fresh.c_str(), key.c_str()) != 0) {
    made = false;
    (void)ORVA_ERRNO(OLIBC_ERR_IO, errno, "cannot rename %s", fresh.c_str());
  }
  unlink((fresh + ".pub").c_str());
  if (!made) {
    unlink(fresh.c_str());
    return "";
  }
  return key;
}

}  // namespace

Status ParseSshdEffective(const std::string& output, SshdEffective* out) {
  SshdEffective e;
  bool have_ciphers = false;
  for (size_t pos = 0, end; pos < output.size(); pos = end + 1) {
    end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(pos, end - pos);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank);
    const std::string value = line.substr(blank + 1);
    uint32_t port = 0;
    if (key == "port") {
      if (!ParsePort(value, &port)) {
        return ORVA_ERROR(OLIBC_ERR_PARSE, "sshd -T printed the port \"%s\"", value.c_str());
      }
      e.ports.push_back(port);
    } else if (key == "listenaddress") {
      // "ADDRESS:PORT" or "[ADDRESS]:PORT", maybe followed by " rdomain NAME".
      const std::string address = value.substr(0, value.find(' '));
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos || !ParsePort(address.substr(colon + 1), &port)) {
        return ORVA_ERROR(OLIBC_ERR_PARSE, "sshd -T printed the listen address \"%s\"",
                          address.c_str());
      }
      if (std::find(e.listen_ports.begin(), e.listen_ports.end(), port) == e.listen_ports.end()) {
        e.listen_ports.push_back(port);
      }
    } else if (key == "ciphers") {
      e.ciphers = value;
      have_ciphers = true;
    }
  }
  if (e.ports.empty() || e.listen_ports.empty() || !have_ciphers || e.ciphers.empty()) {
    return ORVA_ERROR(OLIBC_ERR_PARSE, "sshd -T printed no port, listen address or ciphers");
  }
  *out = e;
  return Status();
}

Status RunSshdTest(const std::string& root, const std::string& path, std::string* output,
                   bool* shown, const std::string& connection) {
  *shown = false;
  std::string sshd = FindExecutable("/usr/sbin/sshd", "sshd");
  if (sshd.empty()) return Status();
  std::vector<std::string> argv = {sshd, "-T", "-f", path};
  if (!connection.empty()) {
    argv.push_back("-C");
    argv.push_back(connection);
  }
  std::string key = CheckHostKey(root);
  // The -o value is parsed as a configuration line: quote the path, and
  // leave out a path that quoting cannot carry.
  if (!key.empty() && key.find('"') == std::string::npos) {
    argv.push_back("-o");
    argv.push_back("HostKey=\"" + key + "\"");
  }
  CommandOptions options;
  options.max_output = kMaxTestOutput;
  struct stat st;
  if (geteuid() == 0 && stat(kPrivsepDir, &st) != 0) options.prepare_child = ProvidePrivsepDir;
  CommandResult result;
  ORVA_RETURN_IF_ERROR(RunCommand(argv, kTimeoutMs, &result, options));
  if (result.exited && result.exit_code != 0 && options.prepare_child == nullptr &&
      geteuid() == 0 && result.output.find(kPrivsepDirMissing) != std::string::npos) {
    // The directory went between the look and the run (a restart of the
    // daemon removes and makes it again): once more, with one of its own.
    options.prepare_child = ProvidePrivsepDir;
    result = CommandResult();
    ORVA_RETURN_IF_ERROR(RunCommand(argv, kTimeoutMs, &result, options));
  }
  if (!result.exited) {
    return ORVA_ERROR(OLIBC_ERR_COMMAND, "sshd -T of %s did not end within %d ms", path.c_str(),
                      kTimeoutMs);
  }
  if (result.exit_code != 0) {
    // Reported after the whole configuration has been parsed and the host
    // keys loaded: the file itself has passed, only its settings are unknown.
    if (result.output.find(kPrivsepDirMissing) != std::string::npos) return Status();
    const std::string reason = result.output.substr(0, result.output.find('\n'));
    return ORVA_ERROR(OLIBC_ERR_REJECTED, "sshd refuses %s: %s", path.c_str(), reason.c_str());
  }
  *output = std::move(result.output);
  *shown = true;
  return Status();
}

Status QuerySshdConfig(const std::string& root, const std::string& path, SshdEffective* out,
                       bool* shown) {
  std::string output;
  ORVA_RETURN_IF_ERROR(RunSshdTest(root, path, &output, shown));
  if (!*shown) return Status();
  Status parsed = ParseSshdEffective(output, out);
  if (!parsed.ok()) *shown = false;
  return parsed;
}

std::string CheckHostKeyPath(const std::string& root) {
  return RootPath(root, kSshStateDir) + "/" + kCheckHostKey;
}

Status CheckSshdConfig(const std::string& root, const std::string& path) {
  SshdEffective ignored;
  bool shown = false;
  return QuerySshdConfig(root, path, &ignored, &shown);
}

}  // namespace orva
