/*
 * Runs the check against real loopback sockets, with a one-shot Listener per case. The check has
 * to close its connection before the Listener is destroyed, because the server thread reads until
 * the peer closes and the destructor joins that thread. Reasons are matched as substrings, so the
 * empty one of the successful cases matches whatever why holds.
 */
#include "host/changes/ssh_answer_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace orva_host {
namespace {

// A loopback listener that greets its first connection with `greeting`
// (nothing when empty), then waits for the peer to close.
class Listener {
 public:
  explicit Listener(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t size = sizeof address;
    // bind was given port 0, so the kernel picked a free port; getsockname reads back which one.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] {
      const int peer = accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      if (!greeting_.empty()) {
        EXPECT_GT(write(peer, greeting_.data(), greeting_.size()), 0);
      }
      char c;
      while (read(peer, &c, 1) > 0) {
      }
      close(peer);
    });
  }
  ~Listener() {
    // Wakes an accept that no client reached, so that join returns. The descriptor is closed only
    // after the thread has stopped using it.
    shutdown(fd_, SHUT_RDWR);
    server_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST(SshAnswerCheckTest, OnlyAnSshGreetingCounts) {
  const struct {
    const char* name;
    std::string greeting;
    bool answers;
    const char* why;
  } kCases[] = {
      {"an SSH daemon", "SSH-2.0-OpenSSH_9.2\r\n", true, ""},
      {"a banner line before it", "Welcome\r\nSSH-2.0-OpenSSH_9.2\r\n", true, ""},
      {"another protocol", "220 mail ready\r\n", false, "but not as an SSH daemon"},
      {"a silent server", "", false, "in time"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.greeting);
    std::string why;
    // The mail and silent cases use up the whole 500 ms, since the peer keeps the connection open
    // and a further line could still be the greeting.
    EXPECT_EQ(SshAnswersOnLoopback(listener.port(), std::chrono::milliseconds(500), &why),
              c.answers);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(SshAnswerCheckTest, NothingListening) {
  uint16_t port = 0;
  {
    Listener listener("");  // a port that was free a moment ago
    port = listener.port();
    // The listener accepts once; take that connection so that it exits.
    std::string ignored;
    SshAnswersOnLoopback(port, std::chrono::milliseconds(200), &ignored);
  }
  std::string why;
  // The port now refuses connections, which the check retries until too little of the 300 ms is
  // left, so the reason differs from that of a silent server.
  EXPECT_FALSE(SshAnswersOnLoopback(port, std::chrono::milliseconds(300), &why));
  EXPECT_NE(why.find("nothing accepts connections"), std::string::npos) << why;
}

}  // namespace
}  // namespace orva_host
