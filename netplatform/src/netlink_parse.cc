// SPDX-License-Identifier: MIT
// Decoding of rtnetlink messages and the address table of the watcher.

#include "netlink_parse.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace lanpeek_netlink {

namespace {

// Calls on_attribute(type, payload, length) for each attribute that follows the fixed header
// of size `fixed` in the message.
template <typename OnAttribute>
void for_each_attribute(const nlmsghdr *header, size_t fixed, OnAttribute &&on_attribute) {
  // The subtraction below is unsigned and would wrap to a huge length for a message shorter than
  // its fixed part, so such a message yields no attributes.
  if (header->nlmsg_len < NLMSG_LENGTH(fixed)) {
    return;
  }
  // Signed because RTA_NEXT subtracts the padded size, which can pass the end. A last attribute
  // holding the name "vA" has rta_len 7 but takes 8 bytes, so 7 remaining becomes -1, and RTA_OK
  // then stops the loop.
  int remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(fixed));
  auto *attribute = reinterpret_cast<const rtattr *>(static_cast<const char *>(NLMSG_DATA(header)) +
                                                     NLMSG_ALIGN(fixed));
  for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    on_attribute(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
  }
}

}  // namespace

bool parse_address(const nlmsghdr *header, AddressMessage *out) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    return false;
  }
  auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
  // The address length the family calls for. Attributes of another length are skipped below, so
  // the final memcpy stays within the payload.
  size_t size;
  if (ifa->ifa_family == AF_INET) {
    size = 4;
  } else if (ifa->ifa_family == AF_INET6) {
    size = 16;
  } else {
    return false;
  }
  // On point-to-point links IFA_ADDRESS is the peer and IFA_LOCAL our own end.
  const void *local = nullptr;
  const void *address = nullptr;
  // The header field holds only the low 8 flag bits. An IFA_FLAGS attribute, when present,
  // replaces it with the full 32-bit value.
  out->flags = ifa->ifa_flags;
  for_each_attribute(header, sizeof(ifaddrmsg), [&](int type, const void *data, size_t length) {
    if (type == IFA_LOCAL && length == size) {
      local = data;
    } else if (type == IFA_ADDRESS && length == size) {
      address = data;
    } else if (type == IFA_FLAGS && length == sizeof(uint32_t)) {
      memcpy(&out->flags, data, sizeof(uint32_t));
    }
  });
  // Chosen after the loop, so IFA_LOCAL wins whichever attribute comes first.
  const void *own = local ? local : address;
  if (!own) {
    return false;
  }
  out->key.ifindex = static_cast<int>(ifa->ifa_index);
  out->key.family = ifa->ifa_family;
  out->key.prefix_length = ifa->ifa_prefixlen;
  // IPv4 fills only the first 4 of the 16 bytes and the rest keep what the caller had there. Keys
  // compare over the whole array, so pass a freshly constructed message.
  memcpy(out->key.bytes.data(), own, size);
  return true;
}

bool address_usable(uint32_t flags) {
  // Tested first, so a failed address is refused even if it also carries the optimistic flag.
  if (flags & IFA_F_DADFAILED) {
    return false;
  }
  return !(flags & IFA_F_TENTATIVE) || (flags & IFA_F_OPTIMISTIC);
}

bool parse_link(const nlmsghdr *header, LinkInfo *out) {
  if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return false;
  }
  auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
  // Built aside and moved out at the end, so *out is untouched on failure. has_address stays
  // false, as a link message says nothing about addresses.
  LinkInfo link{ifi->ifi_index, ifi->ifi_flags, {}};
  for_each_attribute(header, sizeof(ifinfomsg), [&](int type, const void *data, size_t length) {
    if (type == IFLA_IFNAME) {
      // strnlen bounds the read by the payload even if the terminating NUL is absent.
      link.name.assign(static_cast<const char *>(data),
                       strnlen(static_cast<const char *>(data), length));
    }
  });
  if (link.name.empty()) {
    return false;
  }
  *out = std::move(link);
  return true;
}

void parse_default_routes(const nlmsghdr *header, std::vector<DefaultRoute> *routes) {
  if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return;
  }
  auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(header));
  // A destination prefix length of 0 matches every address, which is what makes a route the
  // default one.
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) {
    return;
  }
  // rtm_table is only 8 bits wide, so RTA_TABLE overrides it when present. A route without
  // RTA_PRIORITY counts as priority 0.
  uint32_t table = rtm->rtm_table;
  uint32_t priority = 0;
  // Held back until the attributes have been read, since the table that decides whether they count
  // may come after them.
  std::vector<int> devices;
  for_each_attribute(header, sizeof(rtmsg), [&](int type, const void *data, size_t length) {
    if (type == RTA_TABLE && length == sizeof(uint32_t)) {
      memcpy(&table, data, sizeof table);
    } else if (type == RTA_PRIORITY && length == sizeof(uint32_t)) {
      memcpy(&priority, data, sizeof priority);
    } else if (type == RTA_OIF && length == sizeof(int)) {
      int ifindex;
      memcpy(&ifindex, data, sizeof ifindex);
      devices.push_back(ifindex);
    } else if (type == RTA_MULTIPATH) {
      auto *hop = static_cast<const rtnexthop *>(data);
      size_t left = length;
      // A hop must hold its own fixed part and fit in what is left. This also rejects a rtnh_len
      // of 0, which would never advance.
      while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) &&
             hop->rtnh_len <= left) {
        devices.push_back(hop->rtnh_ifindex);
        size_t step = RTNH_ALIGN(hop->rtnh_len);
        // Ends the walk before left can wrap below zero. Two hops of 16 bytes give left 32, then
        // 16, and the second step of 16 stops here.
        if (step >= left) {
          break;
        }
        left -= step;
        hop = reinterpret_cast<const rtnexthop *>(reinterpret_cast<const char *>(hop) + step);
      }
    }
  });
  if (table != RT_TABLE_MAIN) {
    return;
  }
  for (int ifindex : devices) {
    routes->push_back({ifindex, priority});
  }
}

bool apply_address_message(AddressTable *table, const nlmsghdr *header, AddressKey *added) {
  if (header->nlmsg_type != RTM_NEWADDR && header->nlmsg_type != RTM_DELADDR) {
    return false;
  }
  AddressMessage message;
  if (!parse_address(header, &message)) {
    return false;
  }
  if (header->nlmsg_type == RTM_DELADDR) {
    // Forgetting the address means that adding it again later is reported as new.
    table->erase(message.key);
    return false;
  }
  // Creates an unreported entry for an unknown address. A tentative one is stored but returns
  // false, and the later message without the tentative flag finds reported still false and returns
  // true.
  SeenAddress &seen = (*table)[message.key];
  seen.seen = true;
  if (seen.reported || !address_usable(message.flags)) {
    return false;
  }
  seen.reported = true;
  *added = message.key;
  return true;
}

}  // namespace lanpeek_netlink
