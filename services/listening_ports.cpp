/*
 * Finds listening TCP ports by two routes and can wait for one to appear. The netlink route sends
 * a dump request for IPv4 and then one for IPv6 over a single socket, and gives up on the first
 * incomplete answer without raising an error. ReadListeningPorts then falls back to the /proc
 * tables, whose failures are raised. WaitForListeningPort repeats that whole lookup until the port
 * shows up or the time runs out.
 */
#include "services/listening_ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "platform/orva_services.h"
#include "services/file_util.h"
#include "services/last_error.h"
#include "util/scoped_fd.h"

namespace orva {
namespace {

constexpr char kListenState[] = "0A";  // TCP_LISTEN in the kernel's hex notation
constexpr int kListenPollMs = 10;

std::string AddressText(uint8_t family, const uint32_t* words, uint32_t port) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, words, text, sizeof text);
  return family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                            : std::string(text) + ":" + std::to_string(port);
}

// One dump request for `family`'s listening TCP sockets on the netlink
// socket `fd`; the answer's sockets appended to *out.
bool DumpListening(int fd, uint8_t family, uint32_t seq, std::vector<ListeningSocket>* out) {
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask of states: TCP_LISTEN is 10, so this asks for bit 0x400 alone.
  message.request.idiag_states = 1u << TCP_LISTEN;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return false;
  }
  alignas(struct nlmsghdr) char buf[16384];
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE; an end of data or an
  // error before it fails the whole dump.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // not the answer to this request
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
        return false;
      }
      const auto* entry = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
      if (entry->idiag_state != TCP_LISTEN) continue;
      ListeningSocket socket;
      socket.port = ntohs(entry->id.idiag_sport);
      socket.inode = entry->idiag_inode;
      socket.address = AddressText(family, entry->id.idiag_src, socket.port);
      out->push_back(std::move(socket));
    }
    if (left != 0) return false;  // a truncated message
  }
}

}  // namespace

bool ParseListeningPorts(const std::string& table, std::set<uint32_t>* ports) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot)) continue;  // blank line
    if (!(fields >> local >> remote >> state)) return false;
    // The port is the hex number after the last colon: 0100007F:1F90 gives 0x1F90, which is 8080.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || colon + 1 == local.size()) return false;
    // Other states are dropped after the check for a colon, so a line without one fails the parse
    // whatever its state, while the hex port is checked on listening lines alone.
    if (state != kListenState) continue;
    char* end = nullptr;
    unsigned long port = strtoul(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || port > 65535) return false;
    ports->insert(static_cast<uint32_t>(port));
  }
  return true;
}

bool QueryListeningSockets(std::vector<ListeningSocket>* out) {
  util::ScopedFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  // Filled aside so that a failed IPv6 dump leaves *out as it was, not holding the IPv4 half.
  std::vector<ListeningSocket> found;
  if (!DumpListening(fd.get(), AF_INET, 1, &found) ||
      !DumpListening(fd.get(), AF_INET6, 2, &found)) {
    return false;
  }
  out->swap(found);
  return true;
}

bool QueryListeningPorts(std::set<uint32_t>* ports) {
  std::vector<ListeningSocket> found;
  if (!QueryListeningSockets(&found)) return false;
  for (const ListeningSocket& s : found) ports->insert(s.port);
  return true;
}

bool ReadListeningPorts(std::set<uint32_t>* ports) {
  return QueryListeningPorts(ports) || ReadListeningPortsFromProc(ports);
}

bool ReadListeningPortsFromProc(std::set<uint32_t>* ports) {
  static const struct {
    const char* path;
    bool optional;
  } kTables[] = {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}};
  for (const auto& table : kTables) {
    std::string text;
    bool exists = false;
    if (!RaiseOnFailure(ReadFileIfExists(table.path, &text, &exists))) return false;
    if (!exists) {
      if (table.optional) continue;  // a kernel without IPv6
      return RaiseOnFailure(ORVA_ERRNO(OLIBC_ERR_IO, ENOENT, "cannot open %s", table.path));
    }
    // Ports are inserted as lines are read, so a failure here leaves those already found in
    // *ports.
    if (!ParseListeningPorts(text, ports)) {
      return RaiseOnFailure(ORVA_ERROR(OLIBC_ERR_PARSE, "%s: a line we cannot read", table.path));
    }
  }
  return true;
}

bool WaitForListeningPort(uint32_t port, int timeout_ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    std::set<uint32_t> ports;
    // The lookup comes before the clock check, so a timeout of 0 still gets one try.
    if (ReadListeningPorts(&ports) && ports.count(port) != 0) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s
    // gives 2000 - 800 = 1200 ms.
    int64_t waited_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= timeout_ms) return false;
    struct timespec pause = {0, kListenPollMs * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace orva
