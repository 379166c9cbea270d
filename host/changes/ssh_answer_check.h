// Whether the SSH daemon answers: a connection from loopback to the port
// sshd_config names must be greeted with an SSH identification line
// ("SSH-2.0-..."). The host makes this check after a change on a backend that
// runs real daemons (change_verifier.h), so that a change whose SSH daemon
// does not answer is undone at once instead of answered success.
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

}  // namespace orva_host

#endif  // ORVA_HOST_SSH_ANSWER_CHECK_H_
