// SPDX-License-Identifier: MIT
// How every face of discovery tells addresses apart: a routable IPv4 address is preferred over
// a link-local one (169.254.0.0/16, RFC 3927), which is only a fall-back.
#ifndef LANPEEK_ENGINE_ADDRESS_H
#define LANPEEK_ENGINE_ADDRESS_H

#include <arpa/inet.h>

#include <cstdint>

namespace lanpeek_engine {

// Needs no lock. The address in network byte order, as in a sockaddr_in.
inline bool ipv4_is_link_local(uint32_t network_order) {
  return (ntohl(network_order) >> 16) == 0xA9FE;
}

}  // namespace lanpeek_engine

#endif
