// SPDX-License-Identifier: MIT
// A DNSServiceRef of the embedded engine: the reply queue every backend's ref has (filled by
// the engine under the engine lock, emptied by DNSServiceProcessResult on the caller's thread)
// and what the engine keeps about it.
#ifndef LANPEEK_MDNS_REF_H
#define LANPEEK_MDNS_REF_H

#include <dns_sd.h>

#include <string>
#include <vector>

#include "dnswire.h"
#include "ref_delivery.h"

namespace lanpeek_mdns {

using lanpeek_dnssd_common::kReplyCap;
using lanpeek_dnssd_common::RefKind;
using lanpeek_dnssd_common::Reply;

struct Entity;

}  // namespace lanpeek_mdns

// The reply queue, its descriptor and its delivery are RefCore's; the rest is the engine's.
struct _DNSServiceRef_t : lanpeek_dnssd_common::RefCore {
  // Guarded by the engine lock; set before the ref is handed to the engine.
  uint32_t interface = 0;
  DNSServiceFlags flags = 0;
  uint32_t protocols = 0;  // address: kDNSServiceProtocol_IPv4 | _IPv6
  dnswire::Name name;      // browse: type.domain; resolve: the instance; address: the host
  std::string label;       // registration: the instance label asked for
  dnswire::Name type;      // registration, browse: type.domain (without any subtype)
  std::vector<std::string> subtypes;  // registration
  dnswire::Name host;                 // registration: the SRV target; empty for our own host name
  uint16_t port = 0;                  // registration, network byte order
  std::string txt;                    // registration
  uint32_t ttl = 0;                   // registration: of its records; 0 for RFC 6762's
  lanpeek_mdns::Entity *entity = nullptr;  // registration, while the engine holds it
  bool in_engine = false;
  // Registration: its name was confirmed already, by the host's engine in another process
  // that has gone; it is announced as it stands, not probed again.
  bool held = false;
  // A ref another process of the host handed over (host.cc): its replies go back there.
  void *remote = nullptr;
  uint32_t remote_id = 0;
};

namespace lanpeek_mdns {

// nullptr if no memory or descriptor is left. Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context);

// The reply queue (ref_delivery.h): the engine fills it a batch at a time, under the engine
// lock.
using lanpeek_dnssd_common::ref_destroy;
using lanpeek_dnssd_common::ref_push;

}  // namespace lanpeek_mdns

#endif
