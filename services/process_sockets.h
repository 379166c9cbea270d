// Which listening sockets belong to which processes: a unit's processes
// (from its control group) and the socket inodes they hold.
#ifndef ORVA_SERVICES_PROCESS_SOCKETS_H_
#define ORVA_SERVICES_PROCESS_SOCKETS_H_

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "services/listening_ports.h"

namespace orva {

// The processes of control group `group` (systemd's ControlGroup, relative
// to the cgroup2 mount at /sys/fs/cgroup), and of its child groups. Empty
// when it cannot be read.
std::vector<pid_t> ProcessesOfGroup(const std::string& group);

// The inodes of the sockets that `pids` hold open.
std::set<uint64_t> SocketInodesOf(const std::vector<pid_t>& pids);

// The listening sockets among `sockets` that `pids` hold, in order.
std::vector<ListeningSocket> SocketsHeldBy(const std::vector<ListeningSocket>& sockets,
                                           const std::vector<pid_t>& pids);

}  // namespace orva

#endif  // ORVA_SERVICES_PROCESS_SOCKETS_H_
