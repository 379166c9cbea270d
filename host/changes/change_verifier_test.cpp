/*
 * Runs CheckMachineState() over a table of made-up machine states, with a greeting function that
 * answers on port 2222 only, so no real firewall, daemon or socket takes part. A case expects
 * either no failure or a given first one, compared by code, text and part.
 */
#include "host/changes/change_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva_host {
namespace {

// Telnet sits on port 23 and webapi is on at 8443 in each state, so a case meant to pass must
// accept 8443. Both port lists must be given in ascending order, because the checks search them by
// halves.
ORVAMachineState State(bool ssh, uint32_t ssh_port, bool telnet, std::vector<uint32_t> accepted,
                       bool daemons = false, std::vector<uint32_t> listening = {}) {
  ORVAMachineState s;
  s.ports = {{"ssh", ssh_port, ssh}, {"telnet", 23, telnet}, {"webapi", 8443, true}};
  s.firewall_filters = true;
  s.accepted = std::move(accepted);
  s.runs_daemons = daemons;
  s.listening = std::move(listening);
  return s;
}

TEST(CheckMachineState, NamesTheChecksThatFail) {
  // Follows the SshGreeting contract: empty means it greeted, other text is the reason. For port
  // 2200 the check puts "ssh: " before that reason, which gives the text expected below.
  const auto greets_on_2222 = [](uint16_t port) {
    return port == 2222 ? std::string() : "no SSH greeting on port " + std::to_string(port);
  };
  // No port is accepted here, so ssh and webapi would both fail if the firewall were compared; the
  // case passes only because filtering is off.
  ORVAMachineState unfiltered = State(true, 2222, false, {});
  unfiltered.firewall_filters = false;
  const struct {
    const char* name;
    ORVAMachineState state;
    HostError code;  // kInternalError: passes
    const char* check;
  } kCases[] = {
      {"all in force", State(true, 2222, false, {2222, 8443}), kInternalError, ""},
      {"rules of the old port", State(true, 2222, false, {22, 8443}), kNotEffective,
       "firewall: ssh port 2222 not accepted"},
      {"the host's port closed", State(true, 2222, false, {2222}), kNotEffective,
       "firewall: webapi port 8443 not accepted"},
      {"telnet open while off", State(true, 2222, false, {23, 2222, 8443}), kNotEffective,
       "firewall: telnet port 23 accepted while telnet is off"},
      {"telnet closed while on", State(true, 2222, true, {2222, 8443}), kNotEffective,
       "firewall: telnet port 23 not accepted"},
      {"ssh off: its port may stay closed", State(false, 2222, false, {8443}), kInternalError, ""},
      {"no rules of the platform: nothing to compare", unfiltered, kInternalError, ""},
      {"daemons: telnet on but not listening",
       State(true, 2222, true, {23, 2222, 8443}, true, {2222, 8443}), kNotEffective,
       "telnet: nothing listens on port 23"},
      {"daemons: telnet off but listening",
       State(true, 2222, false, {2222, 8443}, true, {23, 2222, 8443}), kNotEffective,
       "telnet: port 23 listens while telnet is off"},
      {"daemons: sshd does not greet", State(true, 2200, false, {2200, 8443}, true, {2200, 8443}),
       kSshNotAnswering, "ssh: no SSH greeting on port 2200"},
      {"daemons: all in force", State(true, 2222, true, {23, 2222, 8443}, true, {23, 2222, 8443}),
       kInternalError, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<FailedCheck> failed = CheckMachineState(c.state, greets_on_2222);
    // kInternalError marks a passing case, as CheckMachineState() itself does not give that code.
    EXPECT_EQ(failed.empty(), c.code == kInternalError);
    // A failure that was expected but did not come is reported just above; reading element 0 of
    // the empty list would be undefined.
    if (!failed.empty()) {
      // Only the first failure is compared, so a new case that breaks several checks depends on
      // the order in which they are made.
      EXPECT_EQ(failed[0].code, c.code);
      EXPECT_EQ(failed[0].check, c.check);
      // The part a check concerns, as the journal's firewall rebuild asks it.
      EXPECT_EQ(failed[0].part == CheckedPart::kFirewall,
                std::string(c.check).rfind("firewall: ", 0) == 0);
    }
  }
}

}  // namespace
}  // namespace orva_host
