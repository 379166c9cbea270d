#include "host/changes/change_verifier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/changes/ssh_answer_check.h"
#include "platform/orva_services.h"

namespace orva_host {
namespace {

// A daemon restarted by the change may take a moment to greet.
constexpr std::chrono::seconds kGreetingDeadline{5};
constexpr std::chrono::seconds kSettleTime{2};
constexpr std::chrono::milliseconds kSettlePause{100};

bool Has(const std::vector<uint32_t>& sorted, uint32_t port) {
  return std::binary_search(sorted.begin(), sorted.end(), port);
}

// Whether a service other than `service` that is on uses `port`.
bool UsedByAnother(const ORVAMachineState& state, const std::string& service, uint32_t port) {
  for (const ORVAServicePort& p : state.ports) {
    if (p.service != service && p.on && p.port == port) return true;
  }
  return false;
}

bool Fail(HostError code, std::string check, FailedCheck* failed) {
  failed->code = code;
  failed->check = std::move(check);
  return false;
}

}  // namespace

bool CheckMachineState(const ORVAMachineState& state, const SshGreeting& greet,
                       FailedCheck* failed) {
  for (const ORVAServicePort& p : state.ports) {
    const std::string port = std::to_string(p.port);
    if (state.firewall_filters) {
      const bool accepted = Has(state.accepted, p.port);
      if (p.on && !accepted) {
        return Fail(kNotEffective, "firewall: " + p.service + " port " + port + " not accepted",
                    failed);
      }
      if (!p.on && p.service == "telnet" && accepted && !UsedByAnother(state, p.service, p.port)) {
        return Fail(kNotEffective, "firewall: telnet port " + port + " accepted while telnet is off",
                    failed);
      }
    }
    if (!state.runs_daemons || p.service != "telnet") continue;
    const bool listening = Has(state.listening, p.port);
    if (p.on && !listening) {
      return Fail(kNotEffective, "telnet: nothing listens on port " + port, failed);
    }
    if (!p.on && listening && !UsedByAnother(state, p.service, p.port)) {
      return Fail(kNotEffective, "telnet: port " + port + " listens while telnet is off", failed);
    }
  }
  if (!state.runs_daemons) return true;
  for (const ORVAServicePort& p : state.ports) {
    if (p.service != "ssh" || !p.on) continue;
    if (p.port == 0 || p.port > 65535) return Fail(kSshNotAnswering, "ssh: no usable port", failed);

    const std::string why = greet(static_cast<uint16_t>(p.port));
    if (!why.empty()) return Fail(kSshNotAnswering, "ssh: " + why, failed);
  }
  return true;
}

bool DirectChangeVerifier::Verify(FailedCheck* failed) {
  // Where daemons run, their sockets and the live model follow a restart
  // within moments: a failed check is asked again until the settle time.
  const auto settle_until = std::chrono::steady_clock::now() + kSettleTime;
  for (;;) {
    ORVAMachineState state;
    if (ORVAMachineStateGet(&state) != 0) {
      char code[16];
      snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(OLIBCErrGet()));
      return Fail(kNotEffective,
                  std::string("the machine's state cannot be read (error ") + code + ")", failed);
    }
    const bool passed = CheckMachineState(state, [](uint16_t port) {
      std::string why;
      return SshAnswersOnLoopback(port, kGreetingDeadline, &why) ? std::string() : why;
    }, failed);
    if (passed || !state.runs_daemons || std::chrono::steady_clock::now() >= settle_until) {
      return passed;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

}  // namespace orva_host
