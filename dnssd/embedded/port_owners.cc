// SPDX-License-Identifier: MIT
// An inet_diag dump of UDP sockets with the port as source port: the kernel filters by port,
// so the answer is a few messages whatever else the host has open.

#include "port_owners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lanpeek_mdns {
namespace {

struct Seen {
  bool other = false, other_dual_stack = false;
};

// False when the dump could not be had whole.
bool dump(int fd, int family, uint16_t port, const std::vector<ino_t> &own, Seen *seen) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = static_cast<uint32_t>(family);
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_UDP;
  msg.req.idiag_states = ~0u;  // bound, connected, whatever the state
  msg.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do n = sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof msg))
    return false;

  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    do n = recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
      return false;
    size_t left = static_cast<size_t>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq)
        continue;  // a late part of an earlier dump
      if (h->nlmsg_type == NLMSG_DONE)
        return true;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;
      }
      const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
      if (d->id.idiag_sport != htons(port) ||
          std::find(own.begin(), own.end(), static_cast<ino_t>(d->idiag_inode)) != own.end()) {
        continue;
      }
      seen->other = true;
      if (family != AF_INET6)
        continue;
      // Comes unasked with every IPv6 socket; a kernel without it leaves the socket counted
      // for both families.
      bool v6only = false;
      int rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
      for (auto *a = reinterpret_cast<const rtattr *>(d + 1); RTA_OK(a, rest);
           a = RTA_NEXT(a, rest)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
          v6only = *static_cast<const uint8_t *>(RTA_DATA(a)) != 0;
      }
      if (!v6only)
        seen->other_dual_stack = true;
    }
  }
}

}  // namespace

PortOwners port_owners(uint16_t port, const std::vector<ino_t> &own) {
  PortOwners out;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0)
    return out;
  // A kernel that never answers must not hold the caller up.
  const timeval wait{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Seen v4, v6;
  out.known = dump(fd, AF_INET, port, own, &v4) && dump(fd, AF_INET6, port, own, &v6);
  close(fd);
  if (out.known) {
    out.other_v4 = v4.other || v6.other_dual_stack;
    out.other_v6 = v6.other;
  }
  return out;
}

}  // namespace lanpeek_mdns
