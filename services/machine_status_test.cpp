// ORVAPlatformStatusGet on the simulated backend: the state files are the
// units, sshd_config the daemon, the rules file the firewall.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

// A failed call is recorded but does not stop the test; the checks that follow then run on
// whatever the call left in the status.
ORVAPlatformStatus Status() {
  ORVAPlatformStatus status;
  EXPECT_EQ(ORVAPlatformStatusGet(&status), 0);
  return status;
}

// One root goes through a chain of changes, and each step builds on the files the step before it
// left. The order matters: the later drift checks rely on port 2200 and on the rules regenerated
// when telnet was enabled.
TEST(MachineStatusTest, SimulatedMachineFollowsItsFiles) {
  TestRoot root;
  ORVAPlatformStatus status = Status();
  EXPECT_EQ(status.backend, "simulated");
  EXPECT_TRUE(status.live);
  EXPECT_TRUE(status.ssh_on);
  EXPECT_FALSE(status.telnet_on);
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({22}));
  // With no running ports known, the restart checks are skipped, so the drift expected below comes
  // from the firewall comparison alone.
  EXPECT_FALSE(status.ssh_running_known) << "no daemon runs";
  EXPECT_EQ(status.telnet_port, 23u);
  EXPECT_TRUE(status.firewall_known);
  EXPECT_EQ(status.firewall_accepts, std::vector<uint32_t>({22}));
  EXPECT_TRUE(status.drift.empty());

  // Each source changes what it should, and only that.
  root.Write("etc/ssh/sshd_config", "Port 2200\n");
  status = Status();
  // Writing sshd_config directly leaves the rules file alone, so the configured port moves to 2200
  // while the firewall still accepts 22.
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({2200}));
  EXPECT_EQ(status.firewall_accepts, std::vector<uint32_t>({22})) << "not regenerated yet";
  ASSERT_EQ(status.drift.size(), 1u);
  EXPECT_EQ(status.drift[0].subject, "firewall");
  EXPECT_EQ(status.drift[0].reason, "the loaded firewall drops SSH port 2200");

  // Enabling through the product regenerates the rules too: they now accept 23 and 2200, which
  // also clears the drift left by the direct edit.
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  status = Status();
  EXPECT_TRUE(status.telnet_on);
  EXPECT_EQ(status.firewall_accepts, std::vector<uint32_t>({23, 2200}));
  EXPECT_TRUE(status.drift.empty());
  auto telnet = std::find_if(status.units.begin(), status.units.end(),
                             [](const ORVAUnitStatus& u) { return u.service == "telnet"; });
  ASSERT_NE(telnet, status.units.end());
  EXPECT_EQ(telnet->active_state, "active");
  EXPECT_EQ(telnet->unit_file_state, "enabled");

  // The loaded rules against telnet's switch, both ways.
  const std::string with_telnet = root.Read("etc/firewall/rules.nft");
  std::string without_telnet = with_telnet;
  // Cuts one whole line, from its leading tabs through its newline. The length is newline minus
  // start plus 1: a line starting at 100 with its newline at 140 loses 41 characters.
  without_telnet.erase(without_telnet.find("\t\ttcp dport 23 "),
                       without_telnet.find('\n', without_telnet.find("\t\ttcp dport 23 ")) + 1 -
                           without_telnet.find("\t\ttcp dport 23 "));
  root.Write("etc/firewall/rules.nft", without_telnet);
  status = Status();
  ASSERT_EQ(status.drift.size(), 1u);
  EXPECT_EQ(status.drift[0].reason, "the loaded firewall drops telnet port 23");
  root.Write("etc/firewall/rules.nft", with_telnet);
  // The full rules are back but telnet's state file now says off, which gives the opposite drift:
  // an open port that nothing should use.
  root.Write("var/lib/services/telnet.state", "enabled=\"no\"\n");
  status = Status();
  EXPECT_FALSE(status.telnet_on);
  ASSERT_EQ(status.drift.size(), 1u);
  EXPECT_EQ(status.drift[0].reason, "the loaded firewall accepts telnet port 23 while telnet is off");

  root.Write("var/lib/services/ssh-shell.state", "enabled=\"no\"\n");
  EXPECT_FALSE(Status().ssh_on);
}

// Two Port lines must both reach the status and the regenerated rules. This needs an sshd that can
// show its configuration, so the test is skipped without one.
TEST(MachineStatusTest, EveryPortSshdNamesIsConfigured) {
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  root.Write("etc/ssh/sshd_config", "Port 2201\nPort 2202\n");
  ORVAPlatformStatus status = Status();
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({2201, 2202}));
  EXPECT_FALSE(status.ssh_listen_addresses.empty());
  EXPECT_FALSE(status.ssh_ciphers.empty());
  // Regenerates the rules from the edited sshd_config; before this they still hold the ports of
  // the earlier configuration.
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(Status().firewall_accepts, std::vector<uint32_t>({2201, 2202}));
}

// The status as named fields, so that a change shows which of them moved.
std::map<std::string, std::string> Fields(const ORVAPlatformStatus& s) {
  // Each port is followed by a blank: 22 and 2200 give "22 2200 ", and an empty list gives an
  // empty string, so a list that empties still shows as a changed field.
  const auto ports = [](const std::vector<uint32_t>& v) {
    std::string text;
    for (uint32_t p : v) text += std::to_string(p) + " ";
    return text;
  };
  const auto words = [](const std::vector<std::string>& v) {
    std::string text;
    for (const std::string& w : v) text += w + " ";
    return text;
  };
  // These keys are present in every snapshot; the unit and drift keys added below depend on what
  // the status holds.
  std::map<std::string, std::string> f = {
      {"ssh.on", s.ssh_on ? "yes" : "no"},
      {"ssh.configured_ports", ports(s.ssh_configured_ports)},
      {"ssh.listen_addresses", words(s.ssh_listen_addresses)},
      {"ssh.ciphers", s.ssh_ciphers},
      {"telnet.on", s.telnet_on ? "yes" : "no"},
      {"telnet.port", std::to_string(s.telnet_port)},
      {"firewall.accepts", ports(s.firewall_accepts)},
  };
  for (const ORVAUnitStatus& u : s.units) {
    // Joins the three states, so a change in any one of them moves the unit's single field.
    f["unit." + u.service] = u.load_state + "/" + u.active_state + "/" + u.unit_file_state;
  }
  // Reasons with the same subject are appended to one field, so a second firewall drift changes
  // "drift.firewall" and does not replace the first. Without drift the key is absent, and its
  // first appearance counts as a move.
  for (const ORVADriftItem& d : s.drift) f["drift." + d.subject] += d.reason + ";";
  return f;
}

// Names the keys that differ between two snapshots. The first loop finds changed and vanished
// keys, the second finds new ones, such as a drift that has just appeared.
std::set<std::string> Moved(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
  std::set<std::string> moved;
  for (const auto& b : before) {
    auto a = after.find(b.first);
    if (a == after.end() || a->second != b.second) moved.insert(b.first);
  }
  for (const auto& a : after) {
    if (before.count(a.first) == 0) moved.insert(a.first);
  }
  return moved;
}

// Each source of the simulated backend's model, changed behind the
// product's back, moves exactly the fields it feeds, and the module's
// "get" sources (ORVAServiceStatusGet, ORVAServiceSSHConfGet) follow.
TEST(MachineStatusTest, EachSourceChangesExactlyWhatItShould) {
  TestRoot root;
  std::string why;
  const bool sshd_shows = SshdShowsConfigurations(root, &why);
  const std::string included_dir = root.Path("etc/ssh/sshd_config.d");
  // The directory starts empty, so the Include below adds nothing until a case writes a file
  // there.
  ASSERT_EQ(mkdir(included_dir.c_str(), 0755), 0);
  root.Write("etc/ssh/sshd_config",
             "Include " + included_dir + "/*.conf\nPort 22\n");
  // The cases share one root and run in order, so each change stays for the ones after it: telnet
  // remains on from the first case. The "second Port line" case rewrites sshd_config without its
  // Include, which takes port 2301 out of play although its file is still there.
  const struct {
    const char* what;
    bool needs_sshd;  // ports of included files and listen addresses are sshd -T's
    std::function<void()> change;
    // The complete set of fields that may differ; one more or one less fails the case. Switching
    // ssh-shell off lists no firewall drift because a configured port is checked only while SSH is
    // on, and no running port is known here.
    std::set<std::string> moves;
    // Runs after the change and asks the older "get" functions, which must agree with the new
    // status.
    std::function<void()> check;
  } kCases[] = {
      {"telnet enabled behind the product's back", false,
       [&] { root.Write("var/lib/services/telnet.state", "enabled=\"yes\"\n"); },
       {"telnet.on", "unit.telnet", "drift.firewall"},  // the rules still drop its port
       [] { EXPECT_EQ(ORVAServiceStatusGet(SERVICE_TELNET), 1); }},
      {"sshd_config edited", false,
       [&] { root.Write("etc/ssh/sshd_config", "Include " + included_dir + "/*.conf\nPort 2300\n"); },
       {"ssh.configured_ports", "ssh.listen_addresses", "drift.firewall"},
       [] {
         SSH_SERVICE_CONF conf;
         ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
         // The port comes from the file just written, with no call to the product in between to
         // apply it.
         EXPECT_EQ(conf.port, 2300u);
       }},
      {"an included file added", true,
       [&] { root.Write("etc/ssh/sshd_config.d/50-extra.conf", "Port 2301\n"); },
       {"ssh.configured_ports", "ssh.listen_addresses", "drift.firewall"},
       [] {
         SSH_SERVICE_CONF conf;
         ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
         EXPECT_EQ(conf.port, 2301u) << "sshd takes the included file's Port first";
       }},
      {"a second Port line", true,
       [&] { root.Write("etc/ssh/sshd_config", "Port 22\nPort 2302\n"); },
       {"ssh.configured_ports", "ssh.listen_addresses", "drift.firewall"},
       [] {
         SSH_SERVICE_CONF conf;
         ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
         // This call answers with a single port, while the status lists both 22 and 2302.
         EXPECT_EQ(conf.port, 22u) << "the first one";
       }},
      {"the rules file replaced from outside", false,
       [&] { root.Write("etc/firewall/rules.nft", "table inet orva_filter {\n}\n"); },
       {"firewall.accepts", "drift.firewall"},
       [] {}},
      {"ssh-shell stopped behind the product's back", false,
       [&] { root.Write("var/lib/services/ssh-shell.state", "enabled=\"no\"\n"); },
       {"ssh.on", "unit.ssh-shell"},
       [] { EXPECT_EQ(OLIBServiceIsEnabled("ssh-shell"), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_sshd && !sshd_shows) continue;
    // From a machine without drift each time.
    ASSERT_EQ(ORVAFwRuleHup(), 0);
    // The rules were just regenerated, so the snapshot starts from a firewall that matches the
    // changes of earlier cases; otherwise their drift would hide what this case moves.
    const auto before = Fields(Status());
    ASSERT_EQ(before.count("drift.firewall"), 0u);
    c.change();
    const auto after = Fields(Status());
    std::set<std::string> moves = c.moves;
    // Listen addresses come from sshd itself, so without it they cannot move and must not be
    // expected to.
    if (!sshd_shows) moves.erase("ssh.listen_addresses");
    EXPECT_EQ(Moved(before, after), moves);
    c.check();
  }
  // Skipping at the end, not at the start, lets the cases that need no sshd run and fail first,
  // while the report still says which ones were left out.
  if (!sshd_shows) GTEST_SKIP() << "the included-file and second-Port cases: " << why;
}

}  // namespace
}  // namespace orva
