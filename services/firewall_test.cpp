/*
 * Drives the firewall through the public C calls on a temporary root and checks the rules file,
 * the error code and the reported machine state. PortRule builds the text a generated rule must
 * contain, and Has looks for it in the file. The cases cover ports that follow configuration and
 * service switches, loaders that fail, and failures that must leave the old file alone.
 */
#include "services/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr char kRules[] = "etc/firewall/rules.nft";

// Leaves out the indentation but includes the closing quote and line end, so port and service must
// both match in full.
std::string PortRule(uint32_t port, const char* service) {
  return "tcp dport " + std::to_string(port) + " accept comment \"" + service + "\"\n";
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FirewallTest, RulesFollowThePortAndTheServices) {
  TestRoot root;
  ASSERT_EQ(ORVAPortRegistrySet("webapi", 8443), 0);
  // 2222 replaces the SSH port, so the rules must name it and no longer 22.
  SSH_SERVICE_CONF conf = {2222, 0, 0};
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  std::string rules = root.Read(kRules);
  EXPECT_TRUE(Has(rules, PortRule(2222, "ssh")));
  // The space after 22 matters: without it the search would also match "dport 2222".
  EXPECT_FALSE(Has(rules, "dport 22 "));
  EXPECT_FALSE(Has(rules, PortRule(23, "telnet")));
  EXPECT_TRUE(Has(rules, PortRule(8443, "webapi")));
  EXPECT_TRUE(Has(rules, "policy drop;"));

  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  // The test sets no telnet port, so 23 is expected.
  EXPECT_TRUE(Has(root.Read(kRules), PortRule(23, "telnet")));

  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_DISABLE), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  rules = root.Read(kRules);
  // Searches for the end of the rule's comment, so a leftover SSH rule is found whatever its port.
  EXPECT_FALSE(Has(rules, "ssh\""));
  EXPECT_FALSE(Has(rules, "telnet\""));
  // The webapi rule depends on the registry entry and not on a service switch, so it is still
  // there with SSH and telnet off.
  EXPECT_TRUE(Has(rules, PortRule(8443, "webapi")));
}

// Every switch regenerates the rules, without a reload asked for: a port
// opens with its service and closes with it.
TEST(FirewallTest, EverySwitchRegeneratesTheRules) {
  TestRoot root;
  // A port other than 23 shows that the switches take telnet's port from the registry.
  ASSERT_EQ(ORVAPortRegistrySet("telnet", 2323), 0);
  const struct {
    const char* what;
    int32_t (*apply)();
    bool ssh_open;
    bool telnet_open;
  } kSteps[] = {
      {"telnet on", [] { return ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE); },
       true, true},
      {"ssh off", [] { return OLIBServiceStop("ssh-shell", 0); }, false, true},
      {"telnet off", [] { return ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_DISABLE); },
       false, false},
      {"ssh on", [] { return OLIBServiceStart("ssh-shell", 0); }, true, false},
      {"telnet on by name", [] { return OLIBServiceStart("telnet", 0); }, true, true},
      {"telnet off by name", [] { return OLIBServiceStop("telnet", 0); }, true, false},
  };
  // The steps share one root and build on each other, so their order matters: "ssh off" expects
  // telnet open because the step before enabled it.
  for (const auto& step : kSteps) {
    ASSERT_EQ(step.apply(), 0) << step.what;
    std::string rules = root.Read(kRules);
    EXPECT_EQ(Has(rules, PortRule(22, "ssh")), step.ssh_open) << step.what;
    EXPECT_EQ(Has(rules, PortRule(2323, "telnet")), step.telnet_open) << step.what;
  }
}

// A switch whose rules cannot be loaded reports the failure.
TEST(FirewallTest, SwitchFailsWhenItsRulesCannotBeLoaded) {
  TestRoot root;
  // /bin/false runs and exits with 1, so the file is written but the load fails.
  root.Write("etc/system.conf", "supportssh=\"yes\"\nfirewall_command=\"/bin/false\"\n");
  EXPECT_NE(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND);
  EXPECT_TRUE(Has(root.Read(kRules), PortRule(23, "telnet")));  // the file follows the switch
}

TEST(FirewallTest, UnreadableStateFailsAndKeepsTheOldRules) {
  TestRoot root;
  const std::string before = root.Read(kRules);
  // The port does not parse, so ReloadFirewall gives up while collecting ports, before it replaces
  // the file.
  root.Write("etc/ssh/sshd_config", "Port none\n");
  EXPECT_LT(ORVAFwRuleHup(), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE);
  EXPECT_EQ(root.Read(kRules), before);
}

// The loader is run as `<command> -f <rules>`, without a shell; a script
// that records its arguments shows exactly what it received.
TEST(FirewallTest, ConfiguredLoaderRunsWithFixedArguments) {
  TestRoot root;
  const std::string loader = root.Path("loader.sh");
  const std::string record = root.Path("loader.args");
  // The script writes one argument per line, so an extra or split argument would show up as
  // another line. It exits with 0 unless FAIL is set in its environment.
  root.Write("loader.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\nexit ${FAIL:-0}\n");
  // The loader is executed directly, so it needs the execute permission.
  chmod(loader.c_str(), 0755);
  root.Write("etc/system.conf", "supportssh=\"yes\"\nfirewall_command=\"" + loader + "\"\n");
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(root.Read("loader.args"), "-f\n" + root.Path(kRules) + "\n");

  const struct {
    const char* command;
  } kFailing[] = {{"/bin/false"}, {"false"}, {"/nonexistent/nft"}};
  // A command that exits with failure, a bare name and a path that does not exist must all report
  // the same error code.
  for (const auto& c : kFailing) {
    root.Write("etc/system.conf", std::string("firewall_command=\"") + c.command + "\"\n");
    EXPECT_LT(ORVAFwRuleHup(), 0) << c.command;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND) << c.command;
  }
}

// What a rules file accepts is read back from its rules.
TEST(FirewallTest, AcceptedPortsAreReadFromTheRules) {
  // A round trip: the ports given to FirewallRules must come back, with nothing added from its
  // fixed rules.
  EXPECT_EQ(AcceptedPortsOfRules(FirewallRules({{"ssh", 2222}, {"webapi", 8443}})),
            (std::set<uint32_t>{2222, 8443}));
  // None of these lines starts with the two tabs of a generated rule, so no port is read from
  // them.
  EXPECT_EQ(AcceptedPortsOfRules("tcp dport 22 drop\n# tcp dport 23 accept\ntcp dport x accept\n"),
            std::set<uint32_t>{});

}

// A reload that fails leaves the rules file, and what the machine state
// reports as accepted, with the port of before.
TEST(FirewallTest, MachineStateShowsTheRulesNotTheConfiguration) {
  TestRoot root;
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  // Written after the first reload, which must succeed to put the old port into the file. The
  // fault makes the next ORVAFwRuleHup return before it regenerates anything.
  root.Write("etc/faults.conf", "ORVAFwRuleHup fail\n");
  SSH_SERVICE_CONF conf{};
  ASSERT_EQ(ORVAServiceSSHConfGet(&conf), 0);
  const uint32_t old_port = conf.port;
  conf.port = 2222;
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  EXPECT_LT(ORVAFwRuleHup(), 0);
  ORVAMachineState state;
  ASSERT_EQ(ORVAMachineStateGet(&state), 0);
  EXPECT_TRUE(state.firewall_filters);
  EXPECT_FALSE(state.runs_daemons);
  ASSERT_FALSE(state.ports.empty());
  EXPECT_EQ(state.ports[0].service, "ssh");
  // The service entry shows the configured port 2222, while `accepted` below still holds the old
  // port once and not 2222.
  EXPECT_EQ(state.ports[0].port, 2222u);
  EXPECT_TRUE(state.ports[0].on);
  EXPECT_EQ(std::count(state.accepted.begin(), state.accepted.end(), old_port), 1);
  EXPECT_EQ(std::count(state.accepted.begin(), state.accepted.end(), 2222u), 0);
}

}  // namespace
}  // namespace orva
