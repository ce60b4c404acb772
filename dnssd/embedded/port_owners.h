// SPDX-License-Identifier: MIT
// Who else holds a UDP port in this network namespace, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) list it.
#ifndef LANPEEK_MDNS_PORT_OWNERS_H
#define LANPEEK_MDNS_PORT_OWNERS_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace lanpeek_mdns {

struct PortOwners {
  bool known = false;  // false: the kernel could not be asked; the fields below mean nothing
  // Another socket gets unicast datagrams to the port over this family: an IPv6 socket that
  // is not IPv6-only takes IPv4 ones too.
  bool other_v4 = false, other_v6 = false;
};

// The sockets whose inodes are in `own` do not count. One netlink round trip per family.
PortOwners port_owners(uint16_t port, const std::vector<ino_t> &own);

}  // namespace lanpeek_mdns

#endif
