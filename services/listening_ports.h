// The TCP ports that sockets of this machine listen on.
#ifndef ORVA_SERVICES_LISTENING_PORTS_H_
#define ORVA_SERVICES_LISTENING_PORTS_H_

#include <stdint.h>

#include <set>
#include <string>

namespace orva {

// Adds to *ports the local port of every LISTEN entry of `table`, the text
// of /proc/net/tcp or /proc/net/tcp6, whatever its address (wildcard,
// loopback or other). False when the text is malformed.
bool ParseListeningPorts(const std::string& table, std::set<uint32_t>* ports);

// The listening ports of /proc/net/tcp and /proc/net/tcp6 (the latter may be
// absent when IPv6 is off). OLIBC_ERR_IO or OLIBC_ERR_PARSE on failure.
bool ReadListeningPorts(std::set<uint32_t>* ports);

}  // namespace orva

#endif  // ORVA_SERVICES_LISTENING_PORTS_H_
