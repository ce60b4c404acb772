// SPDX-License-Identifier: MIT
// rtnetlink datagrams through the decoders and the address table of libnet's watcher, as the
// event thread and the device queries feed them. An address is reported once while it stays,
// and only when it is usable; a deletion lets it be reported again.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "netlink_parse.h"

using namespace lanpeek_netlink;

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "netlink invariant broken: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024)
    return 0;
  // A receive buffer is aligned for nlmsghdr; the fuzzer's bytes need not be.
  std::vector<uint32_t> aligned((size + 3) / 4);
  if (size > 0)
    memcpy(aligned.data(), data, size);

  AddressTable table;
  std::set<AddressKey> reported;
  std::vector<DefaultRoute> routes;
  // Walked as the event thread walks a datagram. NLMSG_OK compares its int length with the
  // unsigned message length, which clang reports.
#pragma GCC diagnostic ignored "-Wsign-compare"
  int remaining = static_cast<int>(size);
  for (auto *header = reinterpret_cast<const nlmsghdr *>(aligned.data());
       NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    LinkInfo link;
    if (parse_link(header, &link)) {
      check(!link.name.empty() && link.name.find('\0') == std::string::npos, "link name");
      check(link.name.size() < header->nlmsg_len, "link name inside the message");
    }
    const size_t routes_before = routes.size();
    parse_default_routes(header, &routes);
    check(routes.size() - routes_before <= header->nlmsg_len, "route count bounded");

    AddressMessage message;
    const bool parsed = parse_address(header, &message);
    if (parsed)
      check(message.key.family == AF_INET || message.key.family == AF_INET6, "address family");
    AddressKey added;
    if (apply_address_message(&table, header, &added)) {
      check(parsed && header->nlmsg_type == RTM_NEWADDR, "only a new address is reported");
      check(address_usable(message.flags), "only a usable address is reported");
      check(!(added < message.key) && !(message.key < added), "the reported key is the message's");
      check(reported.insert(added).second, "an address is reported once while it stays");
    } else if (parsed && header->nlmsg_type == RTM_DELADDR) {
      reported.erase(message.key);
      check(table.count(message.key) == 0, "a deleted address leaves the table");
    }
    for (const AddressKey &key : reported) {
      auto it = table.find(key);
      check(it != table.end() && it->second.reported, "a reported address stays in the table");
    }
  }
  return 0;
}
