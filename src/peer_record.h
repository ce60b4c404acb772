// SPDX-License-Identifier: MIT
// The singleton's peer-cache entry, below both the run that builds it and the face that reads
// it, depending on neither. Every function here is called with s_discovery_mutex held, or on a
// record no run can reach yet.
#ifndef LANPEEK_PEER_RECORD_H
#define LANPEEK_PEER_RECORD_H

#include <glib.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/txt.h"

namespace lanpeek_internal {

// A "macaddress" TXT value: 12 hexadecimal digits.
constexpr size_t kMacLength = 12;

// One entry of the peer cache, keyed by service-instance name.
struct PeerRecord {
  char *host_name;
  char ip_address[INET_ADDRSTRLEN];  // empty while no address is known
  uint32_t ipv4_address;             // network byte order; 0 = none
  uint32_t ipv4_link_local;          // 169.254.0.0/16, network byte order; 0 = none
  char mac_address[13];              // as received; empty when the TXT record had none
  char *product;                     // or NULL
  GHashTable *txt;                   // key -> value or NULL; shared with snapshot items
  guint refresh_source;              // refresh timer on the discovery context; 0 = none
  bool address_timeout_reported;     // warned once that no address came; cleared by one
};

// Builds a record from a resolved host name and the TXT bytes of the resolve reply; returns
// NULL (having logged why) when the TXT record has no readable items.
PeerRecord *peer_record_new_from_txt(const char *host_name, uint16_t txt_len, const void *txt);
// The same from the items the resolve step read (txt_parse), the record's item count as
// TXTRecordGetCount gives it, and whether an item could not be read (truncated): a record
// that counts items but holds one that cannot be read builds nothing either.
PeerRecord *peer_record_new_from_items(const char *host_name, uint16_t count,
                                       const std::vector<lanpeek_engine::TxtItem> &items,
                                       bool truncated);
// The owner ends the record's refresh timer first: the record does not know its context.
void peer_record_free(PeerRecord *record);

}  // namespace lanpeek_internal

#endif
