// SPDX-License-Identifier: MIT
// How every face of discovery tells addresses apart: a routable address is preferred over a
// link-local one (169.254.0.0/16, RFC 3927; fe80::/10), which is only a fall-back.
#ifndef LANPEEK_ENGINE_ADDRESS_H
#define LANPEEK_ENGINE_ADDRESS_H

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lanpeek_engine {

// Needs no lock. The address in network byte order, as in a sockaddr_in.
inline bool ipv4_is_link_local(uint32_t network_order) {
  return (ntohl(network_order) >> 16) == 0xA9FE;
}

// Needs no lock. Appends the texts of the addresses, routable ones first, then link-local ones,
// each group in the order given: the order every face hands addresses to callers in.
template <typename Addresses, typename IsLinkLocal, typename Text>
void append_routable_first(std::vector<std::string> *out, const Addresses &addresses,
                           IsLinkLocal is_link_local, Text text) {
  for (bool link_local : {false, true}) {
    for (const auto &a : addresses) {
      if (static_cast<bool>(is_link_local(a)) == link_local)
        out->push_back(text(a));
    }
  }
}

}  // namespace lanpeek_engine

#endif
