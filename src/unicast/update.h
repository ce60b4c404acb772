// SPDX-License-Identifier: MIT
// DNS UPDATE messages (RFC 2136) for one service instance and its host's addresses: the first
// registration, which holds only while the instance name is free; the registration of a
// service whose records are ours already (the SRV names our host and port), which also serves
// as the lease refresh; and the removal, which deletes only what is still ours. Leases are the
// Update Lease EDNS option (RFC 9664).
#ifndef LANPEEK_UNICAST_UPDATE_H
#define LANPEEK_UNICAST_UPDATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace lanpeek::unicast {

constexpr uint16_t kOpcodeUpdate = 5;
constexpr uint16_t kClassNone = 254;
constexpr uint16_t kClassAny = 255;
constexpr uint16_t kEdnsUpdateLease = 2;  // RFC 9664's option code
// Update rcodes (RFC 2136 §2.2) beside the ordinary ones.
constexpr unsigned kRcodeYxDomain = 6;
constexpr unsigned kRcodeYxRrset = 7;
constexpr unsigned kRcodeNxRrset = 8;
constexpr unsigned kRcodeNotAuth = 9;
constexpr unsigned kRcodeNotZone = 10;

struct ServiceRecords {
  Name zone;      // the zone the update is for (its SOA's owner)
  Name service;   // _type._tcp.DOMAIN: the PTR's owner
  Name instance;  // INSTANCE._type._tcp.DOMAIN
  Name host;      // the SRV target
  uint16_t port = 0;
  std::string txt;                      // TXT rdata, at least one string
  std::vector<std::string> ipv4, ipv6;  // raw 4- and 16-byte addresses of host
  uint32_t ttl = 120;
  bool host_records = true;  // host's A and AAAA are ours to write
};

enum class UpdateKind {
  kFresh,   // only while nothing is at the instance name
  kOurs,    // only while its SRV is ours: the same records again, a new TXT, new addresses
  kRemove,  // only while its SRV is ours; with host_records also the host's addresses
};

// A complete message with ID 0, lease 0 meaning no lease option. Not signed.
std::vector<unsigned char> build_update(const ServiceRecords &s, UpdateKind kind, uint32_t lease);

// The lease an answer grants (RFC 9664 lets the server shorten it), or 0 when it says none.
uint32_t granted_lease(const Message &answer);

// "YXDOMAIN", "NOTAUTH" ... for the rcodes an update can get.
const char *update_rcode_text(unsigned rcode);

}  // namespace lanpeek::unicast

#endif
