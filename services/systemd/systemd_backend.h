// The systemd backend: the machine's systemd units carry the services
// (systemctl.h says which), the SSH daemon is OpenSSH's unit, either as a
// service or socket-activated, and the firewall rules are loaded with nft
// when system.conf says firewall_apply="yes".
//
//   start    systemctl enable --now UNIT, then the daemon's port is awaited
//            among the kernel's listening sockets (ssh-shell: sshd_config's
//            Port; telnet: the registry's telnet port);
//   stop     systemctl disable --now UNIT;
//   restart  systemctl restart UNIT, then the port is awaited as for start;
//   enabled  systemd says the unit is enabled and active.
//
// A socket unit carries its port in a drop-in of ours,
// etc/systemd/system/UNIT.d/orva-port.conf under the root (ListenStream),
// rewritten (with a daemon-reload) when the port changes: for
// socket-activated sshd the port of sshd_config, for telnet the registry's
// port when it differs from the unit's own 23.
#ifndef ORVA_SERVICES_SYSTEMD_SYSTEMD_BACKEND_H_
#define ORVA_SERVICES_SYSTEMD_SYSTEMD_BACKEND_H_

#include "services/backend.h"

namespace orva {

const Backend& SystemdBackend();

}  // namespace orva

#endif  // ORVA_SERVICES_SYSTEMD_SYSTEMD_BACKEND_H_
