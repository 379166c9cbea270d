/*
 * Runs LoadHostOptions and its helpers on made-up command lines, configuration files and
 * environments, and compares the resulting options or the error text. Most cases go through Load,
 * which fixes the defaults and sets or clears ORVA_ROOT, so the tester's own environment does not
 * decide which layer wins. TempConfig supplies the file layer and has to stay alive until Load
 * returns, because the file goes with it. The environment belongs to the whole process, so Load
 * clears the variable again before returning.
 */
#include "host/config/host_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace orva_host {
namespace {

// Runs LoadHostOptions over `args` (without the program name) with fixed
// defaults and no $ORVA_ROOT unless `env_root` is given.
struct Loaded {
  bool ok = false;
  HostCommand command = HostCommand::kRun;
  HostOptions options;
  std::string error;
};

// Takes `args` by value because it adds the program name and hands out writable pointers into the
// strings; the caller's list stays as it was. The default configuration path does not exist, so a
// test that names no file runs on defaults, environment and flags alone.
Loaded Load(std::vector<std::string> args, const std::string& default_config = "/nonexistent",
            const char* env_root = nullptr) {
  if (env_root != nullptr) {
    setenv("ORVA_ROOT", env_root, 1);
  } else {
    unsetenv("ORVA_ROOT");
  }
  // Must come before the pointers are gathered: inserting moves the strings, and a pointer taken
  // earlier could dangle.
  args.insert(args.begin(), "orva-webapi-host");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  HostDefaults defaults;
  defaults.modules = "/inst/modules";
  defaults.web = "/inst/web";
  defaults.config_file = default_config;
  defaults.threads = 3;
  Loaded loaded;
  loaded.ok = LoadHostOptions(static_cast<int>(argv.size()), argv.data(), defaults, &loaded.options,
                              &loaded.command, &loaded.error);
  unsetenv("ORVA_ROOT");
  return loaded;
}

class TempConfig {
 public:
  explicit TempConfig(const std::string& text) {
    char name[] = "/tmp/orva-host-options-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text is in the file before the path is used.
    std::ofstream(path_) << text;
  }
  ~TempConfig() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HostOptionsTest, DefaultsThenFlags) {
  Loaded loaded = Load({"--root", "/r"});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.root, "/r");
  EXPECT_EQ(loaded.options.modules, "/inst/modules");
  EXPECT_EQ(loaded.options.web, "/inst/web");
  EXPECT_EQ(loaded.options.server.threads, 3);
  EXPECT_EQ(loaded.options.server.address, "127.0.0.1");
  EXPECT_EQ(loaded.options.server.port, 8080);

  // Mixes the two spellings of a flag to cover both. Port 0 is a legal value, and nothing of the
  // first call remains because Load returns a new Loaded.
  loaded = Load({"--root=/r",
                 "--port",
                 "0",
                 "--address=::1",
                 "--threads=7",
                 "--modules",
                 "/m",
                 "--web=/w",
                 "--state-dir",
                 "/s",
                 "--token-file",
                 "/t",
                 "--session-idle",
                 "60",
                 "--request-timeout",
                 "5",
                 "--max-connections",
                 "9",
                 "--platform",
                 "systemd"});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  const HostOptions& o = loaded.options;
  EXPECT_EQ(o.server.port, 0);
  EXPECT_EQ(o.server.address, "::1");
  EXPECT_EQ(o.server.threads, 7);
  EXPECT_EQ(o.modules, "/m");
  EXPECT_EQ(o.web, "/w");
  EXPECT_EQ(o.state_dir, "/s");
  EXPECT_EQ(o.token_file, "/t");
  EXPECT_EQ(o.session_idle_seconds, 60);
  EXPECT_EQ(o.server.request_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.server.max_connections, 9);
  EXPECT_EQ(o.platform, "systemd");
  EXPECT_EQ(Load({"--root", "/r"}).options.platform, "");  // the root's own choice
}

TEST(HostOptionsTest, AccountSettingsFromFlagsAndTheFile) {
  Loaded loaded = Load({"--root", "/r"});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.pam_service, "orva-webapi");
  EXPECT_EQ(loaded.options.pam_config_dir, "");
  EXPECT_EQ(loaded.options.role_groups.administrators, "orva-admin");
  EXPECT_EQ(loaded.options.role_groups.viewers, "orva-viewer");
  EXPECT_EQ(loaded.options.audit_max_rows, 10000);
  EXPECT_EQ(loaded.options.audit_max_refused_rows, 10000);
  EXPECT_EQ(loaded.options.audit_max_login_rows, 10000);

  TempConfig config("admin-group = wheel\naudit-max-rows = 50\naudit-max-login-rows = 60\n");
  // The file gives 50 for audit-max-rows and the flag 7, so 7 wins; audit-max-login-rows has no
  // flag and keeps the file's 60.
  loaded = Load({"--root", "/r", "--config", config.path(), "--viewer-group=staff", "--pam-service",
                 "other", "--pam-config-dir", "/p", "--audit-max-rows", "7"});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.role_groups.administrators, "wheel");
  EXPECT_EQ(loaded.options.role_groups.viewers, "staff");
  EXPECT_EQ(loaded.options.pam_service, "other");
  EXPECT_EQ(loaded.options.pam_config_dir, "/p");
  EXPECT_EQ(loaded.options.audit_max_rows, 7);
  EXPECT_EQ(loaded.options.audit_max_login_rows, 60);

  // A limit of 1 is refused although 7 was accepted above for audit-max-rows; the group and
  // service names may not be empty.
  for (const char* bad : {"--audit-max-rows=1", "--audit-max-login-rows=1", "--admin-group=",
                          "--pam-service="}) {
    loaded = Load({"--root", "/r", bad});
    EXPECT_FALSE(loaded.ok) << bad;
    EXPECT_EQ(loaded.error.rfind("bad value for ", 0), 0u) << loaded.error;
  }
}

TEST(HostOptionsTest, CommandLineMistakes) {
  // Whether a flag is known is settled before its value is looked for: a lone --bogus is unknown,
  // not short of a value. Port 65536 is one past the largest 16-bit port. An empty --root= is a
  // bad value, not an absent root. A configuration file named by flag must exist even when a root
  // is given, while Load's missing default file is passed over.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--bogus", "1"}, "unknown flag --bogus"},
      {{"--bogus=1"}, "unknown flag --bogus"},
      {{"--root", "/r", "stray"}, "unexpected argument stray"},
      {{"--root", "/r", "--port"}, "missing value for --port"},
      {{"--root", "/r", "--port", "65536"}, "bad value for --port: 65536"},
      {{"--root", "/r", "--threads=0"}, "bad value for --threads: 0"},
      {{"--root", "/r", "--session-idle", "x"}, "bad value for --session-idle: x"},
      {{"--root="}, "bad value for --root: "},
      {{"--root", "/r", "--platform", "Systemd"}, "bad value for --platform: Systemd"},
      {{"--root", "/r", "--platform="}, "bad value for --platform: "},
      {{"--port", "1"},
       "no platform root: give --root DIR, set ORVA_ROOT or write `root = DIR` in /nonexistent"},
      {{"--config", "/nonexistent/webapi.conf", "--root", "/r"},
       "cannot read configuration file /nonexistent/webapi.conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Loaded loaded = Load(c.args);
    EXPECT_FALSE(loaded.ok) << c.args[0];
    EXPECT_EQ(loaded.error, c.error) << c.args[0];
  }
}

// The absent root that fails an ordinary run does not matter here, and -h counts even after
// another flag and its value.
TEST(HostOptionsTest, HelpAndVersionNeedNoRoot) {
  EXPECT_EQ(Load({"--help"}).command, HostCommand::kHelp);
  EXPECT_EQ(Load({"--port", "1", "-h"}).command, HostCommand::kHelp);
  EXPECT_EQ(Load({"--version"}).command, HostCommand::kVersion);
  EXPECT_TRUE(Load({"--version"}).ok);
  EXPECT_EQ(HostVersion().rfind("orva-webapi-host ", 0), 0u);
}

TEST(HostOptionsTest, HelpListsEveryConfigurationKeyWithDefaults) {
  HostDefaults defaults;
  defaults.modules = "/inst/modules";
  defaults.web = "/inst/web";
  defaults.config_file = "/etc/orva/webapi.conf";
  defaults.threads = 3;
  const std::string help = HostUsage("host", defaults);
  for (const char* key : {"address", "port", "root", "modules", "web", "state-dir", "token-file",
                          "threads", "session-idle", "request-timeout", "max-connections"}) {
    // The space after the name stops a longer flag with the same beginning from counting as a
    // match.
    EXPECT_NE(help.find(std::string("--") + key + " "), std::string::npos) << key;
    // Each documented flag is a configuration key as well.
    HostOptions options;
    std::string error;
    // The result is ignored because an empty value may be refused; only an unknown key would show
    // that the help and the parser disagree.
    ApplyConfigText(std::string(key) + " = \n", &options, &error);
    EXPECT_EQ(error.find("unknown key"), std::string::npos) << key << ": " << error;
  }
  EXPECT_NE(help.find("/inst/modules"), std::string::npos);
  EXPECT_NE(help.find("/etc/orva/webapi.conf"), std::string::npos);
  EXPECT_NE(help.find("$ORVA_ROOT"), std::string::npos);
  // `$ORVA_ROOT` is also the start of `$ORVA_ROOT_DIR`, so the check above would accept the longer
  // name; this one rules it out.
  EXPECT_EQ(help.find("ORVA_ROOT_DIR"), std::string::npos);
}

TEST(HostOptionsTest, ConfigurationFileUnderFlagsAndEnvironment) {
  TempConfig config(
      "# settings\n"
      "root = /from-file\n"
      "port = 8443\n"
      "address = 0.0.0.0\n"
      "state-dir = /var/lib/orva\n");
  // The file's values.
  Loaded loaded = Load({"--config", config.path()});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.root, "/from-file");
  EXPECT_EQ(loaded.options.server.port, 8443);
  EXPECT_EQ(loaded.options.server.address, "0.0.0.0");
  EXPECT_EQ(loaded.options.state_dir, "/var/lib/orva");
  // The default file is read when it exists.
  loaded = Load({}, config.path());
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.server.port, 8443);
  // A flag overrides its key; $ORVA_ROOT overrides the file, a flag both.
  loaded = Load({"--config", config.path(), "--port", "9000"}, "/nonexistent", "/from-env");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.options.server.port, 9000);
  EXPECT_EQ(loaded.options.server.address, "0.0.0.0");
  EXPECT_EQ(loaded.options.root, "/from-env");
  // All three sources give a root here: /from-file, then /from-env over it, then /from-flag over
  // both.
  loaded = Load({"--root", "/from-flag"}, config.path(), "/from-env");
  EXPECT_EQ(loaded.options.root, "/from-flag");
}

TEST(HostOptionsTest, ConfigurationFileMistakesNameFileAndLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"root = /r\n# ok\nlisten = 0.0.0.0\n", ": line 3: unknown key listen"},
      {"root = /r\nport = http\n", ": line 2: bad value for port: http"},
      {"root = /r\nconfig = /other\n", ": line 2: unknown key config"},
      {"help = yes\n", ": line 1: unknown key help"},
      {"root /r\n", ": line 1: expected key = value"},
  };
  for (const auto& c : cases) {
    TempConfig config(c.text);
    const Loaded loaded = Load({"--config", config.path()});
    EXPECT_FALSE(loaded.ok) << c.text;
    EXPECT_EQ(loaded.error, config.path() + c.error) << c.text;
  }
}

}  // namespace
}  // namespace orva_host

namespace orva_host {
namespace {

TEST(HostOptionsTest, TlsFollowsTheAddressAndPlainHttpStaysOnLoopback) {
  const struct {
    std::vector<std::string> args;
    TlsMode tls;  // when loaded
    const char* error;
  } cases[] = {
      {{}, TlsMode::kOff, ""},
      {{"--address", "::1"}, TlsMode::kOff, ""},
      {{"--address", "0.0.0.0"}, TlsMode::kOn, ""},
      {{"--address", "192.0.2.1", "--tls", "auto"}, TlsMode::kOn, ""},
      {{"--tls", "on"}, TlsMode::kOn, ""},
      {{"--tls-cert", "/c", "--tls-key", "/k"}, TlsMode::kOn, ""},
      {{"--address", "0.0.0.0", "--tls", "off"},
       TlsMode::kOff,
       "plain HTTP is allowed on a loopback address only: 0.0.0.0 needs TLS (tls = on or auto)"},
      {{"--tls", "off", "--tls-cert", "/c", "--tls-key", "/k"},
       TlsMode::kOff,
       "--tls-cert given with TLS off"},
      {{"--tls-key", "/k"}, TlsMode::kOff, "give both --tls-cert and --tls-key, or neither"},
      {{"--tls", "yes"}, TlsMode::kOff, "bad value for --tls: yes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--root", "/r"});
    const Loaded loaded = Load(args);
    // Both indexes exist even for the row without arguments, since --root and /r were just
    // appended.
    const std::string what = args[0] + " " + args[1];
    EXPECT_EQ(loaded.error, c.error) << what;
    if (loaded.ok) {
      EXPECT_EQ(loaded.options.tls, c.tls) << what;
    }
  }
  // Commas split this into four pieces, the third empty; blanks around a name are trimmed and the
  // empty piece is dropped, leaving three names.
  const Loaded names = Load({"--root", "/r", "--tls-names", " a.example ,10.0.0.1,, b "});
  EXPECT_EQ(names.options.tls_names, (std::vector<std::string>{"a.example", "10.0.0.1", "b"}));
  // Over TLS the certificate's names are allowed Host names too.
  const Loaded allowed = Load({"--root", "/r", "--tls", "on", "--allowed-hosts", "c.example, d",
                               "--tls-names", "a.example"});
  // Vector equality compares order too: the allowed hosts come first, then the certificate's
  // names.
  EXPECT_EQ(allowed.options.server.host_names,
            (std::vector<std::string>{"c.example", "d", "a.example"}));
}

}  // namespace
}  // namespace orva_host
