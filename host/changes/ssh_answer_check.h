// Whether the SSH daemon answers: a connection from loopback to the port
// sshd_config names must be greeted with an SSH identification line
// ("SSH-2.0-..."). The host makes this check before it leaves a change
// pending on a backend that runs real daemons, so that a change whose SSH
// daemon does not answer is undone at once instead of after its window.
#ifndef ORVA_HOST_SSH_ANSWER_CHECK_H_
#define ORVA_HOST_SSH_ANSWER_CHECK_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace orva_host {

// Connects to 127.0.0.1:`port` until an identification line arrives, the
// peer shows it is something else, or `deadline` has passed (connections
// refused meanwhile are retried). False with *why set when no SSH daemon
// answered. Blocks the calling thread for up to `deadline`.
bool SshAnswersOnLoopback(uint16_t port, std::chrono::milliseconds deadline, std::string* why);

// The check of the platform's state: true when the SSH shell is off (there
// is nothing to answer), else SshAnswersOnLoopback() on its configured port.
bool SshShellAnswers(std::chrono::milliseconds deadline, std::string* why);

}  // namespace orva_host

#endif  // ORVA_HOST_SSH_ANSWER_CHECK_H_
