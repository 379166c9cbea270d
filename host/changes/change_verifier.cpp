/*
 * Compares what the platform configures with what the firewall accepts, which ports listen and
 * whether SSH greets. Baseline() is taken before a change and Verify() after it; both read the
 * machine through ReadAndCheck(), which hands the state to CheckMachineState(). Verify() holds
 * against the change only failures whose key is not in the baseline, and repeats the checks for a
 * while where daemons run.
 */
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
constexpr std::chrono::milliseconds kGreetingDeadline{5000};
constexpr std::chrono::milliseconds kBaselineGreeting{500};
// Looked at only after a round of checks: a round that waits 5 s for a greeting runs past these 2
// s and is then the last one.
constexpr std::chrono::seconds kSettleTime{2};
constexpr std::chrono::milliseconds kSettlePause{100};

// The binary search needs the ports in ascending order; in an unsorted list a port that is there
// can be missed.
bool Has(const std::vector<uint32_t>& sorted, uint32_t port) {
  return std::binary_search(sorted.begin(), sorted.end(), port);
}

// Whether a service other than `service` that is on uses `port`.
bool UsedByAnother(const ORVAMachineState& state, const std::string& service, uint32_t port) {
  // Keeps a shared port from being blamed on a service that is off: with telnet off on port 23 and
  // another service on at 23, the open port is rightful.
  for (const ORVAServicePort& p : state.ports) {
    if (p.service != service && p.on && p.port == port) return true;
  }
  return false;
}

// The checks of the machine as it is now; false when it cannot be read.
bool ReadAndCheck(std::chrono::milliseconds greeting, std::vector<FailedCheck>* failures,
                  bool* runs_daemons) {
  ORVAMachineState state;
  if (ORVAMachineStateGet(&state) != 0) {
    char code[16];
    // "0x", at most eight hex digits and the terminator take 11 of the 16 bytes.
    snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(OLIBCErrGet()));
    *failures = {{kNotEffective, std::string("the machine's state cannot be read (error ") + code +
                                     ")", "state", CheckedPart::kState}};
    *runs_daemons = false;
    // With runs_daemons false, Verify() reports the unreadable state at once instead of asking
    // again. Baseline() drops this failure and returns an empty list, so every failure found after
    // the change then counts as new.
    return false;
  }
  *runs_daemons = state.runs_daemons;
  *failures = CheckMachineState(state, [greeting](uint16_t port) {
    std::string why;
    return SshAnswersOnLoopback(port, greeting, &why) ? std::string() : why;
  });
  return true;
}

}  // namespace

std::vector<FailedCheck> CheckMachineState(const ORVAMachineState& state,
                                           const SshGreeting& greet) {
  std::vector<FailedCheck> failed;
  // The text serves as the key as well, since it names the service and port and holds no cause
  // that could differ between two runs. The SSH greeting below does have such a cause and gets a
  // key of its own.
  const auto fail = [&failed](CheckedPart part, HostError code, std::string check) {
    std::string key = check;
    failed.push_back({code, std::move(check), std::move(key), part});
  };
  for (const ORVAServicePort& p : state.ports) {
    const std::string port = std::to_string(p.port);
    if (state.firewall_filters) {
      const bool accepted = Has(state.accepted, p.port);
      if (p.on && !accepted) {
        fail(CheckedPart::kFirewall, kNotEffective, "firewall: " + p.service + " port " + port + " not accepted");
      }
      // Only telnet must be closed while it is off; an accepted port of another service that is
      // off passes.
      if (!p.on && p.service == "telnet" && accepted && !UsedByAnother(state, p.service, p.port)) {
        fail(CheckedPart::kFirewall, kNotEffective, "firewall: telnet port " + port + " accepted while telnet is off");
      }
    }
    if (!state.runs_daemons || p.service != "telnet") continue;
    const bool listening = Has(state.listening, p.port);
    if (p.on && !listening) fail(CheckedPart::kTelnet, kNotEffective, "telnet: nothing listens on port " + port);
    if (!p.on && listening && !UsedByAnother(state, p.service, p.port)) {
      fail(CheckedPart::kTelnet, kNotEffective, "telnet: port " + port + " listens while telnet is off");
    }
  }
  // SSH is asked in a second loop, so its failures come after all those of the firewall and
  // telnet, and Verify() reports the first new one.
  if (!state.runs_daemons) return failed;
  for (const ORVAServicePort& p : state.ports) {
    if (p.service != "ssh" || !p.on) continue;
    // The range is tested before the cast to 16 bits, which would turn 65558 into 22 and ask the
    // wrong port.
    if (p.port == 0 || p.port > 65535) {
      fail(CheckedPart::kSsh, kSshNotAnswering, "ssh: no usable port");
      continue;
    }
    const std::string port = std::to_string(p.port);
    const std::string why = greet(static_cast<uint16_t>(p.port));
    if (!why.empty()) {
      // The key leaves out the reason: a daemon that refused the connection before the change and
      // times out after it is the same old failure.
      failed.push_back(
          {kSshNotAnswering, "ssh: " + why, "ssh greeting on port " + port, CheckedPart::kSsh});
    }
  }
  return failed;
}

CheckBaseline DirectChangeVerifier::Baseline() {
  std::vector<FailedCheck> failures;
  bool runs_daemons = false;
  // Nothing was restarted yet: a daemon that answers does so at once.
  if (!ReadAndCheck(kBaselineGreeting, &failures, &runs_daemons)) return CheckBaseline();
  return failures;
}

bool DirectChangeVerifier::Verify(const CheckBaseline& before, FailedCheck* failed) {
  // Where daemons run, their sockets follow a restart within moments: a
  // failed check is asked again until the settle time.
  const auto settle_until = std::chrono::steady_clock::now() + kSettleTime;
  for (;;) {
    std::vector<FailedCheck> failures;
    bool runs_daemons = false;
    const bool read = ReadAndCheck(kGreetingDeadline, &failures, &runs_daemons);
    // Keys hold the port: if SSH on 2222 was not accepted before and the change moves it to 2200,
    // also not accepted, that is a new failure.
    const auto is_new = [&before](const FailedCheck& f) {
      return std::none_of(before.begin(), before.end(),
                          [&f](const FailedCheck& b) { return b.key == f.key; });
    };
    // A failed read is reported as it is, without a look at the baseline.
    const auto first_new = read ? std::find_if(failures.begin(), failures.end(), is_new)
                                : failures.begin();
    // Reached with no failures at all, or with none but those the baseline already had.
    if (first_new == failures.end()) return true;
    if (!runs_daemons || std::chrono::steady_clock::now() >= settle_until) {
      *failed = *first_new;
      return false;
    }
    std::this_thread::sleep_for(kSettlePause);
  }
}

}  // namespace orva_host
