// The checks of a change against the machine, made after a module call
// changed the platform's state and before its answer: what the files
// configure must be what runs and what the firewall lets in.
#ifndef ORVA_HOST_CHANGE_VERIFIER_H_
#define ORVA_HOST_CHANGE_VERIFIER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/config/host_errors.h"
#include "platform/orva_platform_admin.h"

namespace orva_host {

// A failed check: the host error to answer and the check named, e.g.
// "firewall: ssh port 2222 not accepted".
// The part of the machine a check looks at.
enum class CheckedPart { kState, kFirewall, kTelnet, kSsh };

struct FailedCheck {
  HostError code = kNotEffective;
  std::string check;
  std::string key;  // the check's identity, the same however it failed
  CheckedPart part = CheckedPart::kState;
};

// The checks that failed before a change: drift the change did not cause
// (a port edited by hand, not yet restarted) does not make it fail.
using CheckBaseline = std::vector<FailedCheck>;

class ChangeVerifier {
 public:
  virtual ~ChangeVerifier() = default;
  // The checks failing now, before a change. Thread-safe.
  virtual CheckBaseline Baseline() = 0;
  // False with *failed set when the machine does not run what the
  // platform's files configure, by a check not failing in `before`. May
  // block for seconds (a daemon's greeting); thread-safe.
  virtual bool Verify(const CheckBaseline& before, FailedCheck* failed) = 0;
};

// Whether an SSH daemon greets on loopback port `port` ("" when it does,
// else why not).
using SshGreeting = std::function<std::string(uint16_t port)>;

// The checks of `state`: the firewall of the platform (where one
// filters) accepts the SSH port while the shell is on, the telnet port
// exactly while telnet is on, and the host's port; where daemons run,
// telnet listens exactly while it is on and `greet` finds SSH on its port
// while the shell is on (kSshNotAnswering when not).
// Every check that fails, in that order (none: all pass).
std::vector<FailedCheck> CheckMachineState(const ORVAMachineState& state,
                                           const SshGreeting& greet);

// The checks made directly: ORVAMachineStateGet() and a loopback
// connection to the SSH port, each time. The live model of the machine can
// stand in for it behind ChangeVerifier.
class DirectChangeVerifier final : public ChangeVerifier {
 public:
  CheckBaseline Baseline() override;
  bool Verify(const CheckBaseline& before, FailedCheck* failed) override;
};

}  // namespace orva_host

#endif  // ORVA_HOST_CHANGE_VERIFIER_H_
