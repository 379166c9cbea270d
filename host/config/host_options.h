// The host's settings: built-in defaults, then the configuration file, then
// $ORVA_ROOT for the root, then the command-line flags, each overriding the
// one before. Every flag `--name VALUE` (or `--name=VALUE`) is also a key
// `name = VALUE` of the configuration file (see config_file.h), except
// --config, --help and --version.
#ifndef ORVA_HOST_HOST_OPTIONS_H_
#define ORVA_HOST_HOST_OPTIONS_H_

#include <string>
#include <vector>

#include "host/config/role_groups.h"
#include "host/config/server_settings.h"

namespace orva_host {

// HTTPS: kAuto becomes kOn or kOff once the options are loaded.
enum class TlsMode { kAuto, kOn, kOff };

struct HostOptions {
  ServerSettings server;
  std::string root;        // platform root directory; required
  std::string platform;    // backend to record in the root; "" keeps the root's
  std::string modules;     // directory of *.so API modules
  std::string web;         // static page directory
  std::string state_dir;   // the host's own files; default <root>/var/lib/webapi
  std::string token_file;  // default <state_dir>/admin.token
  std::string metrics_token_file;  // "" : only the admin token reads /metrics
  int session_idle_seconds = 900;
  TlsMode tls = TlsMode::kAuto;  // auto: on unless the address is a loopback one
  std::string tls_cert;          // with tls_key: the administrator's chain (PEM)
  std::string tls_key;
  std::vector<std::string> tls_names;       // more names for a self-signed certificate
  // APIs whose reads answer from memory and may run on an I/O thread,
  // besides those a module declares itself: the terminal module reads
  // only the platform's live model.
  std::vector<std::string> non_blocking_reads = {"ORVA.Core.Terminal"};
  int workers = 0;                          // module call threads; 0: number of cores, at least 2
  int call_queue = 256;                     // module calls waiting for a worker, at most
  int min_confirm_window_seconds = 30;      // lowered by a test-only flag
  std::string pam_service = "orva-webapi";  // PAM service of password logins
  std::string pam_config_dir;               // "" for the system's (/etc/pam.d)
  RoleGroups role_groups;
  int64_t audit_max_rows = 10000;          // rows of changes, confirmations, undos kept
  int64_t audit_max_refused_rows = 10000;  // rows of refused attempts kept, apart
  int64_t audit_max_login_rows = 10000;    // rows of logins and logouts kept, apart
  int refusal_minute_seconds = 60;         // lowered by a test-only flag
  int pam_threads = 4;                     // password checks at a time
  int pam_queue = 16;                      // password checks waiting, at most
  bool keep_on_error = false;  // on_error = keep: a failed call's changes stay
};

// What the host was asked to do.
enum class HostCommand { kRun, kHelp, kVersion };

// The defaults that depend on where the host is installed.
struct HostDefaults {
  std::string modules;
  std::string web;
  std::string config_file;  // read when it exists; a --config file must exist
  int threads = 1;
};

// The defaults of the installed host: the modules and the page relative to
// the running executable, the configuration file of the install prefix, one
// thread per core.
HostDefaults InstalledHostDefaults();

// The --help text, with the defaults shown.
std::string HostUsage(const char* program, const HostDefaults& defaults);

// The --version line.
std::string HostVersion();

// Parses the text of a configuration file over `*options`. False with
// `*error` ("LINE: why") on a malformed line, an unknown key or a bad value.
bool ApplyConfigText(const std::string& text, HostOptions* options, std::string* error);

// Fills `*options` from `defaults`, the configuration file, the environment
// and `argv`, in that order. False with `*error` set on an unknown flag, a
// missing or bad value, an unreadable --config file, a bad configuration
// file (its path and line in the message), no root at all, half a
// certificate (--tls-cert without --tls-key or the other way round) or plain
// HTTP on an address other than a loopback one. Reads the
// environment and the file system; no other effect.
bool LoadHostOptions(int argc, char** argv, const HostDefaults& defaults, HostOptions* options,
                     HostCommand* command, std::string* error);

}  // namespace orva_host

#endif  // ORVA_HOST_HOST_OPTIONS_H_
