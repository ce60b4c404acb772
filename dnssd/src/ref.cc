// SPDX-License-Identifier: MIT
// The Avahi client's refs: their making, the presence table of its browsers, and the
// dns_sd.h delivery calls on the shared reply queue (ref_delivery.h).

#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include "ref.h"

namespace lanpeek_dnssd {

// Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context) {
  return lanpeek_dnssd_common::ref_make<_DNSServiceRef_t>(kind, callback, context, "DNS-SD client");
}

// Touches only the given table, which the Avahi callbacks keep under the poll lock.
bool presence_changed(std::unordered_map<std::string, unsigned> &seen, std::string key,
                      unsigned protocol, bool added) {
  auto it = seen.find(key);
  if (added) {
    if (it != seen.end()) {
      it->second |= protocol;
      return false;
    }
    seen.emplace(std::move(key), protocol);
    return true;
  }
  if (it == seen.end() || !(it->second & protocol))
    return false;
  it->second &= ~protocol;
  if (it->second != 0)
    return false;
  seen.erase(it);
  return true;
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

// Called inside a resolve callback, on its thread; no lock is taken.
int lanpeek_dnssd_resolved_ipv4(struct in_addr *address, uint32_t *ttl) {
  const Reply *reply = lanpeek_dnssd_common::ref_resolve_delivered();
  if (reply == nullptr || reply->ipv4()->sin_family != AF_INET)
    return 0;
  if (address != nullptr)
    *address = reply->ipv4()->sin_addr;
  if (ttl != nullptr)
    *ttl = reply->ttl;
  return 1;
}

// Both called with no lock held.
int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_sock_fd(sdRef);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_process_result(sdRef);
}

}  // extern "C"
