// The systemd backend against a fake systemctl and a fake nft: shell
// scripts that keep unit states as files and record every call, so that a
// test sees what the platform asked the machine to do and what it answered.
#include "services/systemd/systemd_backend.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/systemd/systemctl.h"
#include "services/systemd/unit_bus.h"
#include "services/test_log.h"
#include "services/test_root.h"
#include "util/file_io.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

// Unit states are files STATE/UNIT.{enabled,active,masked}; a unit marked
// .dies is enabled but never becomes active, one marked .limited refuses
// starts until its failed state is reset; STATE/hang makes every call
// hang. Each call appends its arguments to LOG.
constexpr char kFakeSystemctl[] = R"(#!/bin/sh
echo "$*" >> "$LOG"
[ -e "$STATE/hang" ] && exec /bin/sleep 60
case "$1" in
  show)
    shift 3
    sep=
    for u in "$@"; do
      [ -n "$sep" ] && echo
      sep=1
      if [ -e "$STATE/$u.masked" ]; then
        printf 'LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n'
        continue
      fi
      echo LoadState=loaded
      if [ -e "$STATE/$u.enabled" ]; then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi
      if [ -e "$STATE/$u.active" ]; then echo ActiveState=active; else echo ActiveState=inactive; fi
    done ;;
  enable)
    [ -e "$STATE/$4.masked" ] && { echo "Failed to enable unit: Unit $4 is masked." >&2; exit 1; }
    [ -e "$STATE/$4.limited" ] && { echo "Job for $4 failed." >&2; exit 1; }
    : > "$STATE/$4.enabled"
    [ -e "$STATE/$4.dies" ] || : > "$STATE/$4.active" ;;
  disable) /bin/rm -f "$STATE/$4.enabled" "$STATE/$4.active" ;;
  stop) /bin/rm -f "$STATE/$3.active" ;;
  restart)
    [ -e "$STATE/$3.masked" ] && exit 1
    [ -e "$STATE/$3.limited" ] && { echo "Job for $3 failed." >&2; exit 1; }
    [ -e "$STATE/$3.dies" ] || : > "$STATE/$3.active" ;;
  reset-failed) /bin/rm -f "$STATE/$3.limited" ;;
  daemon-reload) ;;
  *) exit 2 ;;
esac
)";

// Refuses a check when STATE/nft-refuses exists.
constexpr char kFakeNft[] = R"(#!/bin/sh
echo "nft $*" >> "$LOG"
[ "$1" = "-c" ] && [ -e "$STATE/nft-refuses" ] && exit 1
exit 0
)";

// A TCP socket listening on a free port: the daemon a start waits for.
class Listener {
 public:
  Listener() {
    fd_.Reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(fd_.get(), 1) == 0 &&
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin6_port);
    }
  }
  uint32_t port() const { return port_; }

 private:
  util::ScopedFd fd_;
  uint32_t port_ = 0;
};

class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string state = root_.Path("units");
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    const std::string env = "LOG='" + root_.Path("calls") + "'\nSTATE='" + state + "'\n";
    WriteScript("systemctl", std::string(kFakeSystemctl).insert(10, env));
    WriteScript("nft", std::string(kFakeNft).insert(10, env));
    Configure("");
    ASSERT_GT(ssh_.port(), 0u);
    SetSshdPort(ssh_.port());
    Mark("ssh.service", "enabled");
    Mark("ssh.service", "active");
    root_.Write("calls", "");
  }

  void WriteScript(const char* name, const std::string& text) {
    root_.Write(name, text);
    ASSERT_EQ(chmod(root_.Path(name).c_str(), 0755), 0);
  }

  // system.conf selecting this backend with the fakes, plus `extra` lines.
  void Configure(const std::string& extra) {
    root_.Write("etc/system.conf",
                "supportssh=\"yes\"\nplatform=\"systemd\"\nsystemctl_command=\"" +
                    root_.Path("systemctl") + "\"\nnft_command=\"" + root_.Path("nft") +
                    "\"\nlisten_timeout_ms=\"300\"\n" + extra);
    ASSERT_EQ(ORVAPlatformSetRoot(root_.dir().c_str()), 0);
  }

  void SetSshdPort(uint32_t port) {
    root_.Write("etc/ssh/sshd_config", "Port " + std::to_string(port) + "\nUsePAM yes\n");
  }

  void Mark(const std::string& unit, const char* what) {
    root_.Write("units/" + unit + "." + what, "");
  }
  bool Marked(const std::string& unit, const char* what) const {
    return access(root_.Path("units/" + unit + "." + what).c_str(), F_OK) == 0;
  }

  // The calls recorded since the last look.
  std::vector<std::string> RecordedCalls() {
    std::vector<std::string> calls;
    std::string text = root_.Read("calls");
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      calls.push_back(text.substr(start, end - start));
    }
    root_.Write("calls", "");
    return calls;
  }
  // The calls that change something (not `show`).
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const std::string& call : RecordedCalls()) {
      if (call.rfind("show ", 0) != 0) out.push_back(call);
    }
    return out;
  }

  TestRoot root_;
  Listener ssh_;
};

using Calls = std::vector<std::string>;

TEST_F(SystemdBackendTest, ServicesMapToTheirUnits) {
  const struct {
    const char* service;
    const char* unit;
  } kCases[] = {{"ssh-shell", "ssh.service"}, {"rsyncd", "rsync.service"}};
  Mark("rsync.service", "exists");
  for (const auto& c : kCases) {
    ASSERT_EQ(OLIBServiceStop(c.service, 0), 0) << c.service;
    EXPECT_EQ(Changes(), Calls({std::string("disable --now -- ") + c.unit})) << c.service;
    EXPECT_EQ(OLIBServiceIsEnabled(c.service), 0) << c.service;
    EXPECT_FALSE(Marked(c.unit, "active")) << c.service;

    // rsyncd's port is not ours to watch; ssh's listener is there.
    ASSERT_EQ(OLIBServiceStart(c.service, 0), 0) << c.service;
    EXPECT_EQ(Changes(), Calls({std::string("enable --now -- ") + c.unit})) << c.service;
    EXPECT_EQ(OLIBServiceIsEnabled(c.service), 1) << c.service;

    ASSERT_EQ(OLIBServiceRestart(c.service), 0) << c.service;
    EXPECT_EQ(Changes(), Calls({std::string("restart -- ") + c.unit})) << c.service;
  }
  // No sftp unit on this machine: off, and not switchable.
  EXPECT_EQ(OLIBServiceIsEnabled("sftp"), 0);
  EXPECT_NE(OLIBServiceStart("sftp", 0), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_UNKNOWN_SERVICE);
}

// On means a daemon serves: enabled-but-dead is off, active-but-disabled
// on (both are drift, which the status names).
TEST_F(SystemdBackendTest, OnMeansActive) {
  const struct {
    bool enabled, active;
    int32_t reported;
  } kCases[] = {{true, true, 1}, {true, false, 0}, {false, true, 1}, {false, false, 0}};
  for (const auto& c : kCases) {
    unlink(root_.Path("units/ssh.service.enabled").c_str());
    unlink(root_.Path("units/ssh.service.active").c_str());
    if (c.enabled) Mark("ssh.service", "enabled");
    if (c.active) Mark("ssh.service", "active");
    EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), c.reported) << c.enabled << c.active;
  }
}

TEST_F(SystemdBackendTest, UnitNamesAndLimitsComeFromSystemConf) {
  Configure("ssh_shell_unit=\"sshd-custom.service\"\nrsyncd_unit=\"my-rsync.service\"\n");
  ASSERT_EQ(OLIBServiceRestart("rsyncd"), 0);
  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  EXPECT_EQ(Changes(),
            Calls({"restart -- my-rsync.service", "disable --now -- sshd-custom.service"}));

  const char* const kRefused[] = {
      "ssh_shell_unit=\"--root=/x.service\"\n", "telnet_unit=\"a b.socket\"\n",
      "telnet_unit=\"../x.socket\"\n",          "rsyncd_unit=\"noSuffix\"\n",
      "ssh_activation=\"sometimes\"\n",         "command_timeout_ms=\"-1\"\n",
  };
  for (const char* line : kRefused) {
    Configure(line);
    EXPECT_LT(OLIBServiceIsEnabled("ssh-shell") + OLIBServiceIsEnabled("rsyncd") +
                  ORVAServiceStatusGet(SERVICE_TELNET),
              0)
        << line;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT) << line;
    EXPECT_EQ(Changes(), Calls()) << line;
  }
}

// Each fault answers a failure with a last error the module can log.
TEST_F(SystemdBackendTest, FailedStartsAreReported) {
  const struct {
    const char* what;
    const char* mark;  // on ssh.service, or "hang" for every call
    const char* extra_conf;
    bool listening;
    int32_t enabled_after;  // what systemd's state says then
  } kCases[] = {
      {"masked unit", "masked", "", true, 0},
      {"daemon exits at start (another socket holds the port)", "dies", "", true, 0},
      {"nothing listens on the port", nullptr, "", false, 1},
      {"systemctl hangs past its deadline", "hang", "command_timeout_ms=\"300\"\n", true, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Configure(c.extra_conf);
    unlink(root_.Path("units/ssh.service.enabled").c_str());
    unlink(root_.Path("units/ssh.service.active").c_str());
    Listener elsewhere;
    SetSshdPort(c.listening ? ssh_.port() : elsewhere.port() + 1);
    if (c.mark != nullptr && std::string(c.mark) == "hang") {
      root_.Write("units/hang", "");
    } else if (c.mark != nullptr) {
      Mark("ssh.service", c.mark);
    }
    EXPECT_NE(OLIBServiceStart("ssh-shell", 0), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND);
    EXPECT_STRNE(OLIBCErrorGetFile(), "");
    EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), c.enabled_after);
    EXPECT_NE(OLIBServiceRestart("ssh-shell"), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND);
    unlink(root_.Path("units/hang").c_str());
    unlink(root_.Path(std::string("units/ssh.service.") + (c.mark ? c.mark : "")).c_str());
  }
}

// A refused setting and a start that never listens are logged with their
// cause, once, where they are decided.
TEST_F(SystemdBackendTest, ARefusedSettingOrStartLogsItsCauseOnce) {
  Configure("telnet_unit=\"a b.socket\"\n");
  {
    LogCapture log;
    EXPECT_LT(OLIBServiceIsEnabled("telnet"), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.Count("telnet_unit \"a b.socket\" is not a unit name"), 1);
  }
  Configure("");
  Listener elsewhere;
  const uint32_t unused = elsewhere.port() + 1;
  SetSshdPort(unused);
  unlink(root_.Path("units/ssh.service.active").c_str());
  LogCapture log;
  EXPECT_NE(OLIBServiceStart("ssh-shell", 0), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND);
  EXPECT_EQ(log.Count("nothing listens on port " + std::to_string(unused)), 1);
}

// After a few quick restarts systemd refuses more (its start rate limit):
// the refusal is reset once and the start tried again, so that quick port
// changes do not leave the daemon stopped.
TEST_F(SystemdBackendTest, StartRateLimitIsResetForAnAdministratorsRequest) {
  const struct {
    const char* what;
    int32_t (*apply)();
    const char* command;
  } kCases[] = {
      {"restart", [] { return OLIBServiceRestart("ssh-shell"); }, "restart -- ssh.service"},
      {"start", [] { return OLIBServiceStart("ssh-shell", 0); }, "enable --now -- ssh.service"},
  };
  for (const auto& c : kCases) {
    Mark("ssh.service", "limited");
    EXPECT_EQ(c.apply(), 0) << c.what;
    EXPECT_EQ(Changes(), Calls({c.command, "reset-failed -- ssh.service", c.command})) << c.what;
    EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1) << c.what;
  }
  // Masked stays refused: one reset, one more try, then the failure.
  Mark("ssh.service", "masked");
  EXPECT_NE(OLIBServiceRestart("ssh-shell"), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND);
  EXPECT_EQ(Changes(), Calls({"restart -- ssh.service", "reset-failed -- ssh.service",
                              "restart -- ssh.service"}));
}

TEST_F(SystemdBackendTest, SocketActivatedSshGetsThePortInADropIn) {
  Mark("ssh.socket", "enabled");
  Mark("ssh.socket", "active");
  unlink(root_.Path("units/ssh.service.enabled").c_str());
  unlink(root_.Path("units/ssh.service.active").c_str());
  Listener next;
  const std::string drop_in = "etc/systemd/system/ssh.socket.d/orva-port.conf";

  SSH_SERVICE_CONF conf = {next.port(), 0, 0};
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_EQ(root_.Read(drop_in),
            "# Written by the appliance's platform: the port this socket "
            "listens on.\n[Socket]\nListenStream=\nListenStream=" +
                std::to_string(next.port()) + "\n");
  EXPECT_EQ(Changes(), Calls({"daemon-reload"}));
  ASSERT_EQ(OLIBServiceRestart("ssh-shell"), 0);
  EXPECT_EQ(Changes(), Calls({"restart -- ssh.socket"}));
  EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 1);

  // A daemon the socket started holds its listener: it is stopped first,
  // on a restart as on a stop.
  Mark("ssh.service", "active");
  ASSERT_EQ(OLIBServiceRestart("ssh-shell"), 0);
  EXPECT_EQ(Changes(), Calls({"stop -- ssh.service", "restart -- ssh.socket"}));
  Mark("ssh.service", "active");
  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  EXPECT_EQ(Changes(), Calls({"disable --now -- ssh.socket", "stop -- ssh.service"}));
  EXPECT_FALSE(Marked("ssh.service", "active"));

  // Stopped, the drop-in still says the daemon is socket-activated.
  EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 0);
  ASSERT_EQ(OLIBServiceStart("ssh-shell", 0), 0);
  EXPECT_EQ(Changes(), Calls({"enable --now -- ssh.socket"}));
}

TEST_F(SystemdBackendTest, TelnetIsTheSocketOnTheRegistryPort) {
  Listener telnet;
  ASSERT_EQ(ORVAPortRegistrySet("telnet", static_cast<int32_t>(telnet.port())), 0);
  const std::string drop_in = "etc/systemd/system/orva-telnet.socket.d/orva-port.conf";
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  EXPECT_EQ(Changes(), Calls({"daemon-reload", "enable --now -- orva-telnet.socket"}));
  EXPECT_NE(root_.Read(drop_in).find("ListenStream=" + std::to_string(telnet.port()) + "\n"),
            std::string::npos);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 1);

  // Back on the unit's own port 23: no drop-in.
  ASSERT_EQ(ORVAPortRegistrySet("telnet", 23), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_DISABLE), 0);
  EXPECT_EQ(Changes(), Calls({"daemon-reload", "disable --now -- orva-telnet.socket"}));
  EXPECT_EQ(access(root_.Path(drop_in).c_str(), F_OK), -1);
  EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 0);
}

TEST_F(SystemdBackendTest, FirewallIsCheckedThenLoadedOnlyWhenApplyIsOn) {
  const std::string rules = root_.Path("etc/firewall/rules.nft");
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(Changes(), Calls());  // not opted in: the file only

  Configure("firewall_apply=\"yes\"\n");
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(Changes(), Calls({"nft -c -f " + rules, "nft -f " + rules}));
  // A switch loads the rules too.
  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  EXPECT_EQ(Changes(),
            Calls({"disable --now -- ssh.service", "nft -c -f " + rules, "nft -f " + rules}));

  root_.Write("units/nft-refuses", "");
  EXPECT_LT(ORVAFwRuleHup(), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_REJECTED);
  EXPECT_EQ(Changes(), Calls({"nft -c -f " + rules}));  // nothing loaded
}

// Without systemd's socket under the root (and a root other than /), the
// bus has no answer and the queries go to systemctl.
TEST(UnitBusTest, NoSystemdUnderTheRootMeansNoAnswer) {
  TestRoot root;
  std::vector<UnitState> states;
  EXPECT_FALSE(QueryUnitsOverBus(root.dir(), {"ssh.service"}, &states));
  ASSERT_TRUE(util::MakeDirectories(root.Path("run/systemd"), 0755));
  root.Write("run/systemd/private", "not a socket");
  EXPECT_FALSE(QueryUnitsOverBus(root.dir(), {"ssh.service"}, &states));
  EXPECT_TRUE(states.empty());
}

TEST(SystemctlShowTest, ParsesOneBlockAUnit) {
  const std::string two =
      "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n\n"
      "ActiveState=inactive\nLoadState=not-found\nUnitFileState=\n";
  std::vector<UnitState> states;
  ASSERT_TRUE(ParseShowOutput(two, 2, &states));
  EXPECT_TRUE(states[0].Enabled() && states[0].Active());
  EXPECT_EQ(states[1].load_state, "not-found");
  EXPECT_FALSE(states[1].Enabled() || states[1].Active());

  const struct {
    const char* text;
    size_t count;
  } kMalformed[] = {{"", 1}, {"LoadState=loaded\n", 1}, {two.c_str(), 1}, {two.c_str(), 3}};
  for (const auto& c : kMalformed) {
    EXPECT_FALSE(ParseShowOutput(c.text, c.count, &states)) << c.text << c.count;
  }
}

}  // namespace
}  // namespace orva
