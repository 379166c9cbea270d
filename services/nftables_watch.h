// A subscription to the kernel's nftables changes of the process's network
// namespace: one netlink socket (NETLINK_NETFILTER) in the group
// NFNLGRP_NFTABLES, which the kernel sends every change of any table to,
// whoever made it (nft, another firewall tool, the platform itself).
//
// It says only that something changed: the owner reads what it needs anew
// (a lost message, when the socket's buffer overflowed, counts as a change).
// Listening needs CAP_NET_ADMIN in the namespace; without it Open fails and
// the owner has no event for the firewall.
//
// Not thread-safe: one thread owns the object.
#ifndef ORVA_SERVICES_NFTABLES_WATCH_H_
#define ORVA_SERVICES_NFTABLES_WATCH_H_

#include "services/status.h"
#include "util/scoped_fd.h"

namespace orva {

class NftablesWatch {
 public:
  NftablesWatch() = default;
  NftablesWatch(const NftablesWatch&) = delete;
  NftablesWatch& operator=(const NftablesWatch&) = delete;

  // Subscribes. OLIBC_ERR_IO with the errno (logged here) when the kernel
  // refuses the socket or the group.
  Status Open();
  bool opened() const { return fd_.valid(); }

  // The descriptor to poll for POLLIN; -1 when not open.
  int fd() const { return fd_.get(); }

  // Reads what is queued (never waits): whether any change, or a loss of
  // messages, arrived since the last call.
  bool TakeChanged();

 private:
  util::ScopedFd fd_;
};

}  // namespace orva

#endif  // ORVA_SERVICES_NFTABLES_WATCH_H_
