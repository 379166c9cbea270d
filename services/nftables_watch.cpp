/*
 * Open builds the subscription in a local descriptor and hands it to fd_ last; TakeChanged then
 * empties that socket's queue into a single yes or no.
 */
#include "services/nftables_watch.h"

#include <errno.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>

#include <utility>

#include "platform/orva_services.h"

namespace orva {

Status NftablesWatch::Open() {
  util::ScopedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.valid()) return ORVA_ERRNO(OLIBC_ERR_IO, errno, "nftables changes: netlink socket");
  struct sockaddr_nl local;
  // The zero nl_pid lets the kernel pick the socket's address, so sockets of one process do not
  // collide.
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "nftables changes: bind");
  }
  const int group = NFNLGRP_NFTABLES;
  if (setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return ORVA_ERRNO(OLIBC_ERR_IO, errno, "nftables changes: joining the nftables group");
  }
  // Reached only after every step succeeded: a failed Open leaves fd_ as it was.
  fd_ = std::move(fd);
  return Status();
}

bool NftablesWatch::TakeChanged() {
  if (!opened()) return false;
  bool changed = false;
  // The contents do not matter: whatever changed is read anew.
  alignas(struct nlmsghdr) char buf[16384];
  // Three queued messages give one true; the next call gives false unless more arrived.
  for (;;) {
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      changed = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENOBUFS) {
      changed = true;  // messages were dropped: something changed unseen
      // Reporting the overflow clears it, so the messages still queued are read next.
      continue;
    }
    break;  // EAGAIN: drained
  }
  return changed;
}

}  // namespace orva
