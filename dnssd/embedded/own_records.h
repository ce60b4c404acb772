// SPDX-License-Identifier: MIT
// The records we own: our host's addresses and each registered service's SRV, TXT and PTRs,
// as the responder (responder.cc) probes, announces and answers them and its withdrawal side
// (withdrawal.cc) says goodbye to them. Everything here expects core_mutex() held.
#ifndef LANPEEK_MDNS_OWN_RECORDS_H
#define LANPEEK_MDNS_OWN_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core_internal.h"

namespace lanpeek_mdns {

// Our host name as it stands: the host entity's, or the label set before there is one.
dnswire::Name host_name();
// A record of ours with no data yet; unique ones carry the flush bit.
dnswire::Record own_record(const dnswire::Name &name, uint16_t type, uint32_t ttl, bool unique);
std::vector<dnswire::Record> host_records(uint32_t interface);
// Which address types our host name has on the interface (RFC 6762 §6.1).
dnswire::Record host_nsec(uint32_t interface);
// The records of an entity on the interface (the host's addresses for the host); with shared,
// the PTRs too.
std::vector<dnswire::Record> entity_records(const Entity &e, uint32_t interface, bool shared);
// Our answers include the entity's name.
bool answering(const Entity &e);
// The host first, then the services.
std::vector<Entity *> all_entities();
// True when list has r (same name, type and data); with half_ttl, only with at least half its
// TTL (RFC 6762 §7.1).
bool listed(const std::vector<dnswire::Record> &list, const dnswire::Record &r, bool half_ttl);
// Identifies a record by name, type and data.
std::string record_key(const dnswire::Record &r);

}  // namespace lanpeek_mdns

#endif
