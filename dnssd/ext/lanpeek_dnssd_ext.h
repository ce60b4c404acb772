// SPDX-License-Identifier: MIT
// Extensions of liblanpeek-dnssd beside the dns_sd.h calls. They are declared weak: a program
// built against another dns_sd.h library (a platform libdns_sd, a test double) still links,
// and finds the symbol null. Use the inline wrappers, which treat a missing symbol as "no".
#ifndef LANPEEK_DNSSD_EXT_H
#define LANPEEK_DNSSD_EXT_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inside a DNSServiceResolveReply callback, on the thread delivering it: 1 and the IPv4
// address of the target host (and the TTL to refresh it after) when the resolver found one
// together with the service, else 0. Outside such a callback it returns 0.
__attribute__((weak, visibility("default"))) int lanpeek_dnssd_resolved_ipv4(
    struct in_addr *address, uint32_t *ttl);

static inline int lanpeek_dnssd_resolved_ipv4_if_known(struct in_addr *address, uint32_t *ttl) {
  return lanpeek_dnssd_resolved_ipv4 != 0 ? lanpeek_dnssd_resolved_ipv4(address, ttl) : 0;
}

#ifdef __cplusplus
}
#endif

#endif
