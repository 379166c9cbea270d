#include "services/firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

constexpr char kRules[] = "etc/firewall/rules.nft";

std::string PortRule(uint32_t port, const char* service) {
  return "tcp dport " + std::to_string(port) + " accept comment \"" + service + "\"\n";
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FirewallTest, RulesFollowThePortAndTheServices) {
  TestRoot root;
  ASSERT_EQ(ORVAPortRegistrySet("webapi", 8443), 0);
  SSH_SERVICE_CONF conf = {2222, 0, 0};
  ASSERT_EQ(ORVAServiceSSHConfSet(&conf), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  std::string rules = root.Read(kRules);
  EXPECT_TRUE(Has(rules, PortRule(2222, "ssh")));
  EXPECT_FALSE(Has(rules, "dport 22 "));
  EXPECT_FALSE(Has(rules, PortRule(23, "telnet")));
  EXPECT_TRUE(Has(rules, PortRule(8443, "webapi")));
  EXPECT_TRUE(Has(rules, "policy drop;"));

  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_ENABLE), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_TRUE(Has(root.Read(kRules), PortRule(23, "telnet")));

  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);
  ASSERT_EQ(ORVAServiceActionSet(SERVICE_TELNET, SERVICE_ACTION_DISABLE), 0);
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  rules = root.Read(kRules);
  EXPECT_FALSE(Has(rules, "ssh\""));
  EXPECT_FALSE(Has(rules, "telnet\""));
  EXPECT_TRUE(Has(rules, PortRule(8443, "webapi")));
}

TEST(FirewallTest, UnreadableStateFailsAndKeepsTheOldRules) {
  TestRoot root;
  const std::string before = root.Read(kRules);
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
  root.Write("loader.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\nexit ${FAIL:-0}\n");
  chmod(loader.c_str(), 0755);
  root.Write("etc/system.conf", "supportssh=\"yes\"\nfirewall_command=\"" + loader + "\"\n");
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(root.Read("loader.args"), "-f\n" + root.Path(kRules) + "\n");

  const struct {
    const char* command;
  } kFailing[] = {{"/bin/false"}, {"false"}, {"/nonexistent/nft"}};
  for (const auto& c : kFailing) {
    root.Write("etc/system.conf", std::string("firewall_command=\"") + c.command + "\"\n");
    EXPECT_LT(ORVAFwRuleHup(), 0) << c.command;
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_COMMAND) << c.command;
  }
}

}  // namespace
}  // namespace orva
