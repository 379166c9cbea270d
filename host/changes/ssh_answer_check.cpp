/*
 * Probes a loopback port until the peer greets as SSH, proves to be something else or the time is
 * up. SshAnswersOnLoopback fixes one end time and hands it to each TryOnce, whose connect and
 * reads wait through WaitFor against that same end, so retries share one deadline instead of
 * adding up. Only a kRefused attempt is repeated; the other results decide the answer.
 */
#include "host/changes/ssh_answer_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/scoped_fd.h"

namespace orva_host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 255;  // an identification line's limit
constexpr std::chrono::milliseconds kRetryPause{100};

// Stops at 0 because poll takes a negative timeout as "wait forever".
int MillisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `end`; true when they came.
bool WaitFor(int fd, short events, Clock::time_point end) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The time left is computed anew each round, so a signal (EINTR) does not restart the full
    // wait.
    const int rc = poll(&p, 1, MillisecondsLeft(end));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

enum class Attempt { kAnswered, kRefused, kNotSsh, kTimedOut };

// One connection: the server's first line, or what went wrong.
Attempt TryOnce(uint16_t port, Clock::time_point end) {
  const orva::util::ScopedFd socket_fd(
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd.valid()) return Attempt::kRefused;
  const int fd = socket_fd.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Attempt result = Attempt::kTimedOut;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return Attempt::kRefused;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (!WaitFor(fd, POLLOUT, end)) return Attempt::kTimedOut;
  // POLLOUT also comes when the connect failed; SO_ERROR tells the two apart.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return Attempt::kRefused;
  }
  // Servers may send other lines before the identification line; any line
  // up to it counts toward the limit.
  std::string line;
  size_t received = 0;
  while (received < 8 * kMaxLine) {
    if (!WaitFor(fd, POLLIN, end)) break;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      result = Attempt::kNotSsh;
      break;
    }
    ++received;
    if (c != '\n') {
      // Bytes past kMaxLine are dropped but still counted in received, so an endless line ends the
      // loop at 8 * 255 = 2040 bytes.
      if (line.size() < kMaxLine) line.push_back(c);
      continue;
    }
    if (line.compare(0, 4, "SSH-") == 0) {
      result = Attempt::kAnswered;
      break;
    }
    line.clear();
  }
  // Something that talks, but never as SSH, is not an SSH daemon.
  if (result == Attempt::kTimedOut && (received > 0 || MillisecondsLeft(end) > 0)) {
    // A peer that sent "220 mail ready" and then waits has received = 16 and lands here; one that
    // stayed silent to the end keeps kTimedOut.
    result = Attempt::kNotSsh;
  }
  return result;
}

}  // namespace

bool SshAnswersOnLoopback(uint16_t port, std::chrono::milliseconds deadline, std::string* why) {
  const Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    switch (TryOnce(port, end)) {
      case Attempt::kAnswered:
        return true;
      case Attempt::kNotSsh:
        *why = "port " + std::to_string(port) + " answers, but not as an SSH daemon";
        return false;
      case Attempt::kTimedOut:
        *why = "no SSH greeting on port " + std::to_string(port) + " in time";
        return false;
      case Attempt::kRefused:
        break;
    }
    // No new attempt starts unless time remains after the pause: with a 300 ms deadline, refused
    // attempts run at about 0, 100 and 200 ms, then it gives up.
    if (MillisecondsLeft(end) <= kRetryPause.count()) {
      *why = "nothing accepts connections on port " + std::to_string(port);
      return false;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace orva_host
