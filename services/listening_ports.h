// The TCP ports that sockets of this machine listen on.
#ifndef ORVA_SERVICES_LISTENING_PORTS_H_
#define ORVA_SERVICES_LISTENING_PORTS_H_

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

namespace orva {

// Adds to *ports the local port of every LISTEN entry of `table`, the text
// of /proc/net/tcp or /proc/net/tcp6, whatever its address (wildcard,
// loopback or other). False when the text is malformed.
bool ParseListeningPorts(const std::string& table, std::set<uint32_t>* ports);

// The listening ports of /proc/net/tcp and /proc/net/tcp6 (the latter may be
// absent when IPv6 is off). OLIBC_ERR_IO or OLIBC_ERR_PARSE on failure.
bool ReadListeningPortsFromProc(std::set<uint32_t>* ports);

// The ports of the IPv4 and IPv6 TCP sockets in LISTEN state, asked of the
// kernel over NETLINK_SOCK_DIAG, which walks only its table of listening
// sockets (reading /proc walks every connection too). False, raising no
// error, when the query cannot be made or answered in full.
bool QueryListeningPorts(std::set<uint32_t>* ports);

// A TCP socket in LISTEN state: its port, its local address as
// "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) and its inode, which names it
// among a process's descriptors ("socket:[INODE]").
struct ListeningSocket {
  uint32_t port = 0;
  std::string address;
  uint64_t inode = 0;
};

// Every listening IPv4 and IPv6 TCP socket, over NETLINK_SOCK_DIAG. False,
// raising no error, when the query cannot be made or answered in full.
bool QueryListeningSockets(std::vector<ListeningSocket>* out);

// QueryListeningPorts, else ReadListeningPortsFromProc.
bool ReadListeningPorts(std::set<uint32_t>* ports);

// Waits up to `timeout_ms` for a TCP socket listening on `port`, asking the
// kernel every few milliseconds. False when none appears in time or the
// sockets cannot be read (no error raised: the caller says what failed).
bool WaitForListeningPort(uint32_t port, int timeout_ms);

}  // namespace orva

#endif  // ORVA_SERVICES_LISTENING_PORTS_H_
