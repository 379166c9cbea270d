/*
 * Exercises the port conflict check against real TCP sockets and the platform files of a TestRoot.
 * Each Listener gets its port number from the kernel, so no case depends on a fixed number being
 * free. The check combines the registry, the SSH daemon's ports and the listening sockets, and the
 * cases vary these in turn. The last two cases bypass it and call the listener readers directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/orva_platform_admin.h"
#include "platform/orva_services.h"
#include "services/listening_ports.h"
#include "services/test_root.h"

namespace orva {
namespace {

// A TCP socket bound to an ephemeral port of `address` (v4 or v6 literal).
// A v6 socket is v6-only unless `dual_stack`, which holds the port number in
// both families.
class Listener {
 public:
  Listener(const char* address, bool listen_now = true, bool dual_stack = false) {
    // Zeroing leaves the port field at 0, which makes bind() choose an ephemeral port.
    sockaddr_storage ss = {};
    socklen_t len;
    // A colon occurs in v6 literals only, so it is enough to pick the family.
    if (strchr(address, ':') != nullptr) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a4->sin_addr);
      len = sizeof *a4;
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ss.ss_family == AF_INET6) {
      // Set explicitly either way, because the default follows a system setting, and before
      // bind(), after which Linux refuses the change.
      int only = dual_stack ? 0 : 1;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << address;
    if (listen_now) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
    // getsockname() reads this as the buffer size, so it goes back to the full storage; the call
    // then fills in the port that bind() chose.
    len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(fd_); }
  int32_t port() const { return port_; }

 private:
  int fd_ = -1;
  int32_t port_ = 0;
};

TEST(PortConflictTest, ListeningSocketsOnAnyAddressConflict) {
  TestRoot root;
  for (const char* address : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    // Scoped to one iteration: each socket is closed before the next address is bound.
    Listener l(address);
    // Asking as "ssh" shows that the service name alone excuses no listener; the port must also be
    // one of the daemon's.
    EXPECT_NE(WebUtils::IsPortConflict("ssh", l.port(), l.port()), 0) << address;
  }
}

TEST(PortConflictTest, FreePortAndBoundButNotListeningSocketAreFree) {
  TestRoot root;
  // Staying bound reserves the number, while the lack of listen() keeps it out of the listening
  // set.
  Listener bound_only("0.0.0.0", /*listen_now=*/false);
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", bound_only.port(), bound_only.port()), 0);
}

TEST(PortConflictTest, RegistryPortsOfOtherServicesConflict) {
  TestRoot root;
  // No socket is needed on these ports: an entry under another owner's name is a conflict by
  // itself.
  EXPECT_NE(WebUtils::IsPortConflict("ssh", 23, 23), 0);    // telnet
  EXPECT_NE(WebUtils::IsPortConflict("ssh", 443, 443), 0);  // https
  Listener probe("127.0.0.1", /*listen_now=*/false);        // a port nobody listens on
  ASSERT_EQ(ORVAPortRegistrySet("webapi", probe.port()), 0);
  EXPECT_NE(WebUtils::IsPortConflict("ssh", probe.port(), probe.port()), 0);
  // The same entry does not block its own owner, and nothing listens there, so the port counts as
  // free.
  EXPECT_EQ(WebUtils::IsPortConflict("webapi", probe.port(), probe.port()), 0);
  // One taken port decides a range: the check walks upwards and returns 1 at the first conflict,
  // here at the middle port at the latest.
  EXPECT_NE(WebUtils::IsPortConflict("ssh", probe.port() - 1, probe.port() + 1), 0);  // a range
  // A service has one port in the registry, so moving webapi to 8443 releases the probe's port.
  ASSERT_EQ(ORVAPortRegistrySet("webapi", 8443), 0);  // replaces the earlier entry
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", probe.port(), probe.port()), 0);
}

TEST(PortConflictTest, TheSshDaemonsOwnPortIsNotAConflictForIt) {
  TestRoot root;
  Listener l("0.0.0.0");
  // Naming the port in the configuration makes it one of the daemon's while the SSH shell is on,
  // so the open socket is skipped for "ssh" without any registry entry for that port.
  root.Write("etc/ssh/sshd_config", "Port " + std::to_string(l.port()) + "\n");
  EXPECT_EQ(WebUtils::IsPortConflict("ssh", l.port(), l.port()), 0);
  EXPECT_NE(WebUtils::IsPortConflict("webapi", l.port(), l.port()), 0);
  // With the shell off, the configured port no longer counts as the daemon's, and the listener
  // that is still open decides the result.
  ASSERT_EQ(OLIBServiceStop("ssh-shell", 0), 0);  // then the socket is someone else's
  EXPECT_NE(WebUtils::IsPortConflict("ssh", l.port(), l.port()), 0);
}

TEST(PortConflictTest, BadArgumentsAndUnreadableRegistryCountAsConflict) {
  TestRoot root;
  // Covers both ends of 1-65535, a reversed range and a null service, which is replaced by "" for
  // the fault lookup before being refused.
  const struct {
    const char* service;
    int32_t port, end;
  } kBad[] = {{"ssh", 0, 0},
              {"ssh", 65536, 65536},
              {"ssh", -1, -1},
              {"ssh", 3000, 2999},
              {nullptr, 3000, 3000}};
  for (const auto& c : kBad) {
    EXPECT_NE(WebUtils::IsPortConflict(c.service, c.port, c.end), 0) << c.port;
    // The return value is the same as for a taken port; only the error code tells a refusal from a
    // conflict.
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_INVALID_ARGUMENT);
  }
  Listener probe("127.0.0.1", /*listen_now=*/false);
  // The line is well formed, but 80800 exceeds 65535, so it is the port that makes the registry
  // unreadable.
  root.Write("etc/ports.conf", "webapi=\"80800\"\n");
  EXPECT_NE(WebUtils::IsPortConflict("ssh", probe.port(), probe.port()), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_PARSE);
  // A missing registry is an I/O error, not an empty one in which no port has an owner.
  unlink(root.Path("etc/ports.conf").c_str());
  EXPECT_NE(WebUtils::IsPortConflict("ssh", probe.port(), probe.port()), 0);
  EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_IO);
}

TEST(PortConflictTest, NetlinkAndProcSeeTheSameListeners) {
  Listener v4("127.0.0.1"), v6("::1"), any6("::");
  // Dual-stack, so that no v6-only listener elsewhere can share its number.
  Listener bound_only("::", /*listen_now=*/false, /*dual_stack=*/true);
  std::set<uint32_t> netlink, proc;
  ASSERT_TRUE(QueryListeningPorts(&netlink));
  ASSERT_TRUE(ReadListeningPortsFromProc(&proc));
  // Membership is compared, not the whole sets, because other processes may open or close
  // listeners between the two reads.
  for (const Listener* l : {&v4, &v6, &any6}) {
    EXPECT_EQ(netlink.count(l->port()), 1u) << l->port();
    EXPECT_EQ(proc.count(l->port()), 1u) << l->port();
  }
  EXPECT_EQ(netlink.count(bound_only.port()), 0u);
  EXPECT_EQ(proc.count(bound_only.port()), 0u);
}

TEST(PortConflictTest, ProcNetTcpParsing) {
  // Ports are hexadecimal and the "st" column holds the TCP state: 1F90 is 8080 in state 0A
  // (listening), 0016 is 22 in state 01 (established).
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:0016 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 "
      "2 1 0 20 4 30 10 -1\n";
  std::set<uint32_t> ports;
  ASSERT_TRUE(ParseListeningPorts(v4, &ports));
  EXPECT_EQ(ports, std::set<uint32_t>({0x1F90}));  // the established connection is not listening
  // One malformed row fails the whole parse, so a partial list is not taken for a complete one.
  EXPECT_FALSE(ParseListeningPorts("header\n   0: garbage\n", &ports));
}

}  // namespace
}  // namespace orva
