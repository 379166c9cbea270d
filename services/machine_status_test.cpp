// ORVAPlatformStatusGet on the simulated backend: the state files are the
// units, sshd_config the daemon, the rules file the firewall.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/test_root.h"

namespace orva {
namespace {

ORVAPlatformStatus Status() {
  ORVAPlatformStatus status;
  EXPECT_EQ(ORVAPlatformStatusGet(&status), 0);
  return status;
}

TEST(MachineStatusTest, SimulatedMachineFollowsItsFiles) {
  TestRoot root;
  ORVAPlatformStatus status = Status();
  EXPECT_EQ(status.backend, "simulated");
  EXPECT_TRUE(status.live);
  EXPECT_TRUE(status.ssh_on);
  EXPECT_FALSE(status.telnet_on);
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({22}));
  EXPECT_FALSE(status.ssh_running_known) << "no daemon runs";
  EXPECT_EQ(status.telnet_port, 23u);
  EXPECT_TRUE(status.firewall_known);
  EXPECT_EQ(status.firewall_accepts, std::vector<uint32_t>({22}));
  EXPECT_TRUE(status.drift.empty());

  // Each source changes what it should, and only that.
  root.Write("etc/ssh/sshd_config", "Port 2200\n");
  status = Status();
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({2200}));
  EXPECT_EQ(status.firewall_accepts, std::vector<uint32_t>({22})) << "not regenerated yet";
  ASSERT_EQ(status.drift.size(), 1u);
  EXPECT_EQ(status.drift[0].subject, "firewall");
  EXPECT_EQ(status.drift[0].reason, "the loaded firewall drops SSH port 2200");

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

  root.Write("var/lib/services/ssh-shell.state", "enabled=\"no\"\n");
  EXPECT_FALSE(Status().ssh_on);
}

TEST(MachineStatusTest, EveryPortSshdNamesIsConfigured) {
  TestRoot root;
  std::string why;
  if (!SshdShowsConfigurations(root, &why)) GTEST_SKIP() << why;
  root.Write("etc/ssh/sshd_config", "Port 2201\nPort 2202\n");
  ORVAPlatformStatus status = Status();
  EXPECT_EQ(status.ssh_configured_ports, std::vector<uint32_t>({2201, 2202}));
  EXPECT_FALSE(status.ssh_listen_addresses.empty());
  EXPECT_FALSE(status.ssh_ciphers.empty());
  ASSERT_EQ(ORVAFwRuleHup(), 0);
  EXPECT_EQ(Status().firewall_accepts, std::vector<uint32_t>({2201, 2202}));
}

}  // namespace
}  // namespace orva
