/*
 * Builds the host's options from built-in defaults, a configuration file, the environment and the
 * command line, each layer overriding the one before. One table, Settings(), drives flag parsing,
 * configuration keys and the usage text, so a new entry there appears in all three.
 * LoadHostOptions splits the arguments first, because they name the configuration file, and
 * applies the flags last. ResolveTls runs once all layers are in, since it compares the address,
 * the TLS mode and the certificate paths with each other.
 */
#include "host/config/host_options.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "host/config/config_file.h"

namespace orva_host {
namespace {

// 1 MiB, or 1048576 bytes; a text of exactly this size is still accepted.
constexpr size_t kMaxConfigBytes = 1 << 20;

bool ParseInt(const std::string& text, long min, long max, long* out) {
  // strtol turns an empty text into 0 without an error, so `port =` would otherwise mean port 0.
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be used up: "80x" stops at the x and is refused, and so is "0x10", since
  // the base is 10. Leading blanks and a plus sign pass, as strtol skips them.
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// The non-empty items of a comma-separated list, without their blanks.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> items;
  // The loop runs while start <= size so that the item after the last comma is looked at too;
  // without a further comma, start becomes size + 1 and ends it. "a, ,b" gives "a" and "b".
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string item = text.substr(start, comma - start);
    // For an item of blanks only, find_first_not_of gives npos and the whole item is erased; the
    // next line then gets npos + 1 = 0 and erases nothing more.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

// Stores a setting's value; false when the value is bad.
using Apply = std::function<bool(const std::string& value, HostOptions* options)>;

// One setting, both a flag and a configuration key.
struct Setting {
  // Used without dashes, as the configuration file writes it; the command line and the usage text
  // put "--" in front.
  const char* name;
  const char* value_name;
  const char* help;  // "%s" stands for the default, where one is shown
  Apply apply;
};

// A number in [min, max], stored by `store`.
Apply Number(long min, long max, std::function<void(long, HostOptions*)> store) {
  // Captures by copy, because the function is kept in the static table long after Number has
  // returned. The range check comes before store, and the narrowing casts in the table depend on
  // it: 65535 is the largest port a uint16_t holds. Widening a range means checking its cast.
  return [=](const std::string& value, HostOptions* options) {
    long number = 0;
    if (!ParseInt(value, min, max, &number)) return false;
    store(number, options);
    return true;
  };
}

// A non-empty text, stored by `store`.
Apply Text(std::function<void(const std::string&, HostOptions*)> store) {
  return [=](const std::string& value, HostOptions* options) {
    // An empty value is an error, not a way back to the default: `root =` in the file is refused.
    if (value.empty()) return false;
    store(value, options);
    return true;
  };
}

// Takes a pointer to the member to fill, so one helper serves the string fields that need no
// conversion. The path is stored as given; whether it exists is not checked here.
Apply Path(std::string HostOptions::*field) {
  return Text([=](const std::string& value, HostOptions* options) { options->*field = value; });
}

// Built on first use and unchanged afterwards, so the pointers FindSetting returns stay valid for
// the life of the process. The order of the entries is their order in the usage text. The ranges
// given to Number are inclusive.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"address", "ADDR", "address to listen on (default 127.0.0.1)",
       Text([](const std::string& v, HostOptions* o) { o->server.address = v; })},
      {"port", "N", "TCP port (default 8080; 0: any free port)",
       Number(0, 65535, [](long n, HostOptions* o) { o->server.port = static_cast<uint16_t>(n); })},
      {"root", "DIR",
       "platform root, seeded when empty; required: this flag,\n"
       "$ORVA_ROOT or `root` in the configuration file",
       Path(&HostOptions::root)},
      {"platform", "NAME",
       "backend recorded in the root's etc/system.conf: simulated\n"
       "(files only) or systemd (the machine's units, sshd and\n"
       "nftables); the root's missing files are seeded too\n"
       "(default: what the root's system.conf says)",
       [](const std::string& v, HostOptions* o) {
         // The comparison is exact, so "Simulated" is refused. With the setting absent, platform
         // keeps what HostOptions starts with.
         if (v != "simulated" && v != "systemd") return false;
         o->platform = v;
         return true;
       }},
      {"modules", "DIR", "directory of *.so API modules\n(default %s)",
       Path(&HostOptions::modules)},
      {"web", "DIR", "directory of the administration page\n(default %s)", Path(&HostOptions::web)},
      {"state-dir", "DIR", "the host's own files (default <root>/var/lib/webapi)",
       Path(&HostOptions::state_dir)},
      {"token-file", "FILE",
       "admin token, made on first start, mode 0600\n(default <state-dir>/admin.token)",
       Path(&HostOptions::token_file)},
      {"metrics-token-file", "FILE",
       "a token that may read /metrics and nothing else, made on\n"
       "first start, mode 0600 (default none: the admin token only)",
       Path(&HostOptions::metrics_token_file)},
      {"threads", "N", "server threads (default %s: the number of cores)",
       Number(1, 1024, [](long n, HostOptions* o) { o->server.threads = static_cast<int>(n); })},
      {"session-idle", "SECONDS", "browser session idle timeout (default 900)",
       Number(1, 7 * 24 * 3600,
              [](long n, HostOptions* o) { o->session_idle_seconds = static_cast<int>(n); })},
      {"request-timeout", "SECONDS", "deadline of one request (default 10)",
       Number(1, 3600,
              [](long n, HostOptions* o) { o->server.request_timeout = std::chrono::seconds(n); })},
      {"tls", "on|off|auto",
       "HTTPS; off is allowed on a loopback address only\n"
       "(default auto: on unless the address is a loopback one)",
       [](const std::string& v, HostOptions* o) {
         // Only the wish is stored. The address may still be changed by a later setting or flag,
         // so "auto" is settled in ResolveTls.
         if (v == "on") {
           o->tls = TlsMode::kOn;
         } else if (v == "off") {
           o->tls = TlsMode::kOff;
         } else if (v == "auto") {
           o->tls = TlsMode::kAuto;
         } else {
           return false;
         }
         return true;
       }},
      {"tls-cert", "FILE",
       "certificate chain (PEM), with --tls-key; reread on SIGHUP\n"
       "(default <state-dir>/tls/cert.pem, self-signed, made\n"
       "when missing with its key tls/key.pem)",
       Path(&HostOptions::tls_cert)},
      {"tls-key", "FILE", "the certificate's private key (PEM)", Path(&HostOptions::tls_key)},
      {"tls-names", "NAME,...",
       "more names (host names, addresses) for the self-signed\n"
       "certificate, besides the host name, localhost, 127.0.0.1,\n"
       "::1 and the address; Host names allowed too",
       Text([](const std::string& v, HostOptions* o) { o->tls_names = CommaList(v); })},
      {"max-connections", "N", "open connections at most (default 256)",
       Number(1, 1000000,
              [](long n, HostOptions* o) { o->server.max_connections = static_cast<int>(n); })},
      {"allowed-hosts", "NAMES",
       "comma-separated names and addresses a request's Host header\n"
       "may give besides the listening address and loopback's",
       Text([](const std::string& v, HostOptions* o) { o->server.host_names = CommaList(v); })},
      {"non-blocking-reads", "API,...",
       "APIs whose reads answer from memory, like the terminal module's\n"
       "from the platform's live model, besides those a module declares\n"
       "(default ORVA.Core.Terminal; \"\" for none)",
       Text([](const std::string& v, HostOptions* o) { o->non_blocking_reads = CommaList(v); })},
      {"reads-on-io-threads", "on|off",
       "run a read (\"get\", \"list\") that its module declares\n"
       "non-blocking, and no change holds up, on the I/O thread instead\n"
       "of a worker (default on); every other call runs on a worker",
       [](const std::string& v, HostOptions* o) {
         // Other spellings, such as "yes" or "1", are refused instead of being taken as off.
         if (v != "on" && v != "off") return false;
         o->server.reads_on_io_threads = v == "on";
         return true;
       }},
      {"workers", "N", "threads for module calls (default: the number of cores,\nat least 2)",
       Number(1, 1024, [](long n, HostOptions* o) { o->workers = static_cast<int>(n); })},
      {"call-queue", "N", "module calls waiting for a worker, at most (default 256)",
       Number(1, 1000000, [](long n, HostOptions* o) { o->call_queue = static_cast<int>(n); })},
      {"test-only-min-confirm-window", "SECONDS",
       "for tests only: allow confirmation windows from SECONDS\n"
       "(default and normal minimum 30)",
       Number(1, 30,
              [](long n, HostOptions* o) { o->min_confirm_window_seconds = static_cast<int>(n); })},
      {"pam-service", "NAME", "PAM service of password logins (default orva-webapi)",
       Text([](const std::string& v, HostOptions* o) { o->pam_service = v; })},
      {"pam-config-dir", "DIR", "where the PAM service file is (default: the system's)",
       Path(&HostOptions::pam_config_dir)},
      {"admin-group", "NAME", "members may change settings (default orva-admin)",
       Text([](const std::string& v, HostOptions* o) { o->role_groups.administrators = v; })},
      {"viewer-group", "NAME", "members may read settings only (default orva-viewer)",
       Text([](const std::string& v, HostOptions* o) { o->role_groups.viewers = v; })},
      {"audit-max-rows", "N",
       "audit trail rows of changes, confirmations and undos kept,\n"
       "the oldest pruned (default 10000)",
       Number(2, 100000000, [](long n, HostOptions* o) { o->audit_max_rows = n; })},
      {"audit-max-refused-rows", "N",
       "audit trail rows of refused logins (one per address and\n"
       "minute) and calls refused for the role kept, pruned apart\n"
       "(default 10000)",
       Number(2, 100000000, [](long n, HostOptions* o) { o->audit_max_refused_rows = n; })},
      {"audit-max-login-rows", "N",
       "audit trail rows of logins and logouts kept, pruned apart\n"
       "(default 10000)",
       Number(2, 100000000, [](long n, HostOptions* o) { o->audit_max_login_rows = n; })},
      {"test-only-refusal-minute", "SECONDS",
       "for tests only: refused logins are counted per SECONDS\n"
       "instead of per minute",
       Number(1, 60,
              [](long n, HostOptions* o) { o->refusal_minute_seconds = static_cast<int>(n); })},
      {"pam-threads", "N", "threads for password checks (default 4)",
       Number(1, 64, [](long n, HostOptions* o) { o->pam_threads = static_cast<int>(n); })},
      {"pam-queue", "N",
       "password checks waiting for a thread, at most; more\nanswer 503 at once (default 16)",
       Number(1, 4096, [](long n, HostOptions* o) { o->pam_queue = static_cast<int>(n); })},
      {"on-error", "restore|keep",
       "a call that answers an error: restore the state before it\n"
       "(default), or keep what the module did",
       [](const std::string& v, HostOptions* o) {
         if (v != "restore" && v != "keep") return false;
         // Both words set the flag, so `--on-error restore` on the command line overrides a `keep`
         // from the file.
         o->keep_on_error = v == "keep";
         return true;
       }},
  };
  return settings;
}

// A linear search over the short table; null for an unknown name, which the callers turn into
// their own message.
const Setting* FindSetting(const std::string& name) {
  for (const Setting& setting : Settings()) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// Fills the "%s" of a help text. Only these three defaults depend on the installation or the
// machine; the other texts spell theirs out, so an entry that gains a "%s" needs a line here or
// shows an empty default.
std::string DefaultShown(const std::string& name, const HostDefaults& defaults) {
  if (name == "modules") return defaults.modules;
  if (name == "web") return defaults.web;
  if (name == "threads") return std::to_string(defaults.threads);
  return "";
}

// The running executable's directory, or "" when it cannot be found.
std::string ExecutableDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length has to come from its result.
  std::string dir(path, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/'));
}

bool ReadConfigFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  // An empty file inserts nothing and sets failbit on content, not on in, so it is read as an
  // empty text rather than reported as an error.
  content << in.rdbuf();
  *text = content.str();
  if (in.bad() || text->size() > kMaxConfigBytes) {
    *error = "cannot read configuration file " + path;
    return false;
  }
  return true;
}

// argv split into (flag name without dashes, value) pairs, with the
// commands and --config taken out.
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> flags;
  std::string config_file;
  // Kept apart from config_file because a file that was asked for must be readable, while the
  // default one may be missing.
  bool config_given = false;
  HostCommand command = HostCommand::kRun;
};

// Splits and checks names only; values are judged later by apply. Flags keep their order, so when
// one is repeated the last wins, and the same holds for --config. An error anywhere wins over
// --help and --version, because the scan goes on after them.
bool SplitArgs(int argc, char** argv, ParsedArgs* args, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      args->command = HostCommand::kHelp;
      continue;
    }
    if (flag == "--version") {
      // Help wins over version in either order: it overwrites kVersion above, and this line leaves
      // kHelp alone.
      if (args->command == HostCommand::kRun) args->command = HostCommand::kVersion;
      continue;
    }
    if (flag.compare(0, 2, "--") != 0) {
      *error = "unexpected argument " + flag;
      return false;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so `--web=a=b` gives web the value "a=b".
    const size_t equals = flag.find('=');
    if (equals != std::string::npos) {
      value = flag.substr(equals + 1);
      // Without this the "=value" part would stay in the name and the lookup would fail.
      flag.resize(equals);
      has_value = true;
    }
    const std::string name = flag.substr(2);
    // Checked here so that LoadHostOptions can use FindSetting's result without a null test.
    // config is let through by name because it has no entry in the table.
    if (name != "config" && FindSetting(name) == nullptr) {
      *error = "unknown flag " + flag;
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = "missing value for " + flag;
        return false;
      }
      // The next argument is taken as the value whatever it looks like: `--root --port` sets root
      // to "--port".
      value = argv[++i];
    }
    if (name == "config") {
      args->config_file = value;
      args->config_given = true;
    } else {
      args->flags.emplace_back(name, value);
    }
  }
  return true;
}

// Understands numeric addresses only. A name such as "localhost" does not parse and counts as not
// loopback, so auto turns TLS on for it and off is refused.
bool IsLoopback(const std::string& address) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

// Turns TlsMode::kAuto into kOn or kOff; refuses what cannot work.
bool ResolveTls(HostOptions* options, std::string* error) {
  // True when exactly one of the two is set.
  if (options->tls_cert.empty() != options->tls_key.empty()) {
    *error = "give both --tls-cert and --tls-key, or neither";
    return false;
  }
  const bool loopback = IsLoopback(options->server.address);
  if (options->tls == TlsMode::kAuto) {
    options->tls = loopback && options->tls_cert.empty() ? TlsMode::kOff : TlsMode::kOn;
  }
  // Tests the mode after auto was resolved. Auto gives off only on loopback, so this refuses an
  // explicit off.
  if (options->tls == TlsMode::kOff && !loopback) {
    *error = "plain HTTP is allowed on a loopback address only: " + options->server.address +
             " needs TLS (tls = on or auto)";
    return false;
  }
  if (options->tls == TlsMode::kOff && !options->tls_cert.empty()) {
    *error = "--tls-cert given with TLS off";
    return false;
  }
  // The certificate's names are names a browser reaches this host by.
  if (options->tls == TlsMode::kOn) {
    // Appends to the allowed hosts. The allowed-hosts setting assigns that list, so this has to
    // come after all settings are applied or the names would be lost.
    for (const std::string& name : options->tls_names) options->server.host_names.push_back(name);
  }
  return true;
}

}  // namespace

// Finds the installed files relative to the executable, so a tree that is moved as a whole keeps
// working. The paths are normalized as text only, without resolving links or checking that they
// exist.
HostDefaults InstalledHostDefaults() {
  HostDefaults defaults;
  const std::string bin = ExecutableDir();
  defaults.modules = std::filesystem::path(bin + "/" + ORVA_MODULES_FROM_BIN).lexically_normal();
  defaults.web = std::filesystem::path(bin + "/" + ORVA_WEB_FROM_BIN).lexically_normal();
  // The prefix /usr keeps its configuration in /etc; any other prefix, and
  // the build tree, below itself.
  const std::filesystem::path prefix =
      std::filesystem::path(bin + "/" + ORVA_PREFIX_FROM_BIN).lexically_normal();
  // Normalizing "/usr/bin/.." leaves a trailing slash, "/usr/", so both spellings are compared.
  const std::string etc = prefix == "/usr" || prefix == "/usr/" ? std::string("/etc")
                                                                 : (prefix / "etc").string();
  defaults.config_file = etc + "/" + ORVA_CONFIG_BELOW_ETC;
  // hardware_concurrency may return 0 when the number is not known; at least one thread is needed.
  defaults.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return defaults;
}

std::string HostVersion() { return std::string("orva-webapi-host ") + ORVA_VERSION; }

std::string HostUsage(const char* program, const HostDefaults& defaults) {
  std::string text =
      std::string("Usage: ") + program +
      " [--config FILE] [flags]\n"
      "Serves the web API modules of a directory and the administration page.\n\n"
      "  --config FILE           settings, one `key = value` a line, the keys being\n"
      "                          the flags below without dashes; flags override them\n"
      "                          (default " +
      defaults.config_file + ",\n                          when it exists)\n";
  for (const Setting& setting : Settings()) {
    std::string left = std::string("  --") + setting.name + " " + setting.value_name;
    // Pads to column 26 but keeps at least one blank: "  --port N" is filled up from 10 characters
    // to 26, while "  --metrics-token-file FILE" has 27 and becomes 28.
    left.resize(std::max<size_t>(left.size() + 1, 26), ' ');
    std::string help = setting.help;
    const size_t mark = help.find("%s");
    // Replaced before the text is cut into lines, so the default ends up on whichever line holds
    // the mark.
    if (mark != std::string::npos) help.replace(mark, 2, DefaultShown(setting.name, defaults));
    size_t start = 0;
    while (start <= help.size()) {
      size_t end = help.find('\n', start);
      if (end == std::string::npos) end = help.size();
      // The flag stands on the first line only; continuation lines are indented by the same 26
      // columns.
      text += (start == 0 ? left : std::string(26, ' ')) + help.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  text +=
      "  --help                  this text\n"
      "  --version               the version\n";
  return text;
}

bool ApplyConfigText(const std::string& text, HostOptions* options, std::string* error) {
  std::vector<ConfigSetting> settings;
  // The whole text is parsed before anything is applied, so a syntax error leaves options
  // untouched.
  if (!ParseConfigText(text, &settings, error)) return false;
  for (const ConfigSetting& entry : settings) {
    const std::string where = "line " + std::to_string(entry.line) + ": ";
    const Setting* setting = FindSetting(entry.key);
    if (setting == nullptr) {
      *error = where + "unknown key " + entry.key;
      return false;
    }
    // Applied in file order, so a repeated key ends with its last value. On a bad value the
    // entries before it are already stored; options should not be used after a false return.
    if (!setting->apply(entry.value, options)) {
      *error = where + "bad value for " + entry.key + ": " + entry.value;
      return false;
    }
  }
  return true;
}

// On false, *error holds one message and options may be partly filled. *command is set as soon as
// the arguments have been split, so it is not written when that fails.
bool LoadHostOptions(int argc, char** argv, const HostDefaults& defaults, HostOptions* options,
                     HostCommand* command, std::string* error) {
  ParsedArgs args;
  if (!SplitArgs(argc, argv, &args, error)) return false;
  *command = args.command;
  // Help and version return before any file is read, so they work with a broken configuration or
  // no root; options is left as it was.
  if (args.command != HostCommand::kRun) return true;

  // These go in first so that each later layer can override them.
  options->modules = defaults.modules;
  options->web = defaults.web;
  options->server.threads = defaults.threads;
  const std::string config_file = args.config_given ? args.config_file : defaults.config_file;
  // A default file that does not exist is skipped. One named by --config is read regardless, so a
  // mistyped path is an error and not a silent start on defaults.
  if (args.config_given || access(config_file.c_str(), F_OK) == 0) {
    std::string text;
    if (!ReadConfigFile(config_file, &text, error)) return false;
    if (!ApplyConfigText(text, options, error)) {
      *error = config_file + ": " + *error;
      return false;
    }
  }
  // Overrides the file's root but not --root, which is applied below. An empty variable counts as
  // unset.
  if (const char* root = std::getenv("ORVA_ROOT"); root != nullptr && *root != '\0') {
    options->root = root;
  }
  for (const auto& [name, value] : args.flags) {
    if (!FindSetting(name)->apply(value, options)) {
      *error = "bad value for --" + name + ": " + value;
      return false;
    }
  }
  if (!ResolveTls(options, error)) return false;
  // Checked last, because the root may come from the file, the environment or a flag.
  if (options->root.empty()) {
    *error =
        "no platform root: give --root DIR, set ORVA_ROOT or write `root = DIR` in " + config_file;
    return false;
  }
  return true;
}

}  // namespace orva_host
