// SPDX-License-Identifier: MIT
// Decoding of rtnetlink messages and the address table of the watcher: no socket, no lock, so
// that the fuzzer reaches exactly what the event thread runs on each message.
#ifndef LANPEEK_NETLINK_PARSE_H
#define LANPEEK_NETLINK_PARSE_H

#include <linux/netlink.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lanpeek_netlink {

struct AddressKey {
  int ifindex = 0;
  uint8_t family = 0;
  uint8_t prefix_length = 0;
  std::array<unsigned char, 16> bytes{};
  auto operator<=>(const AddressKey &) const = default;
};

struct AddressMessage {
  AddressKey key;
  uint32_t flags = 0;
};

struct SeenAddress {
  bool reported = false;  // its callbacks have been delivered
  bool seen = false;      // present in the resynchronisation dump under way
};
using AddressTable = std::map<AddressKey, SeenAddress>;

struct LinkInfo {
  int ifindex = 0;
  unsigned flags = 0;
  std::string name;
  bool has_address = false;
};

struct DefaultRoute {
  int ifindex;
  uint32_t priority;
};

// Decodes an RTM_NEWADDR/RTM_DELADDR of IPv4 or IPv6; false for anything else.
bool parse_address(const nlmsghdr *header, AddressMessage *out);
// An IPv6 address is not usable while duplicate address detection runs (unless optimistic)
// nor after it failed.
bool address_usable(uint32_t flags);
// Decodes an RTM_NEWLINK that names its link; false for anything else.
bool parse_link(const nlmsghdr *header, LinkInfo *out);
// Appends the devices of an IPv4 default unicast route of the main table (one per next hop of
// a multipath route); anything else appends nothing.
void parse_default_routes(const nlmsghdr *header, std::vector<DefaultRoute> *routes);

// Brings the table up to date with one address message. An address is reported once, when it
// is first seen usable, so lifetime refreshes and flag changes of a known address report
// nothing. Returns true, with the address in *added, when it is to be reported now.
bool apply_address_message(AddressTable *table, const nlmsghdr *header, AddressKey *added);

}  // namespace lanpeek_netlink

#endif
