// SPDX-License-Identifier: MIT
// The unicast engine's view of DNS messages, on the shared reader and writer (dnswire): c-ares
// sends, retries and falls back to TCP; we read the answers for their TTLs, CNAME chains and
// additional sections (its ares_parse_* calls give neither), and write the question, because
// c-ares 1.18 cannot encode a label holding a byte that needs a \DDD escape.
//
// Names inside the engine are text in RFC 1035's master-file form (\. and \DDD escapes, no
// trailing dot), as they appear in its log lines and its peers' host names.
#ifndef LANPEEK_UNICAST_WIRE_H
#define LANPEEK_UNICAST_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dnswire.h"

namespace lanpeek::unicast {

using dnswire::Message;
using dnswire::Name;
using dnswire::Record;

constexpr uint16_t kTypeA = dnswire::kA;
constexpr uint16_t kTypeCname = dnswire::kCname;
constexpr uint16_t kTypeSoa = dnswire::kSoa;
constexpr uint16_t kTypePtr = dnswire::kPtr;
constexpr uint16_t kTypeTxt = dnswire::kTxt;
constexpr uint16_t kTypeAaaa = dnswire::kAaaa;
constexpr uint16_t kTypeSrv = dnswire::kSrv;
constexpr uint16_t kTypeOpt = dnswire::kOpt;
constexpr uint16_t kClassIn = dnswire::kClassIn;
// Our EDNS0 receive size: the DNS flag day's figure, which avoids IP fragmentation.
constexpr uint16_t kEdnsPayload = 1232;

// Reads a whole reply. False when its structure is malformed anywhere; records whose RDATA does
// not fit their type are left out.
bool parse_message(const unsigned char *buf, size_t len, Message *out);

// A record's TTL, 0 when its top bit is set (RFC 2181 §8).
uint32_t ttl_of(const Record &rr);

// The negative-caching TTL of a NODATA / NXDOMAIN reply (RFC 2308: the SOA's TTL, capped by its
// MINIMUM field), or fallback when the reply carries no SOA.
uint32_t negative_ttl(const Message &m, uint32_t fallback);

// Follows the CNAME chain from name inside the answer section. Sets *target to where it ends;
// false on a loop or a chain longer than we follow.
bool follow_cnames(const Message &m, const Name &name, Name *target);

// Names as text: raw labels from the master-file form and back. name_labels is false when the
// name is malformed: an empty label inside, a label over 63 bytes, over 255 bytes in all, a bad
// escape; "" and "." are the root.
inline bool name_labels(std::string_view name, Name *labels) {
  return dnswire::name_from_text(std::string(name), labels, dnswire::TextForm::kMasterFile);
}
inline std::string escape_label(const std::string &raw) {
  return dnswire::label_text(raw, dnswire::TextForm::kMasterFile);
}
inline std::string name_text(const Name &name) {
  return dnswire::name_text(name, dnswire::TextForm::kMasterFile);
}

// Equal for names that DNS compares as equal (ASCII case ignored, RFC 4343; one trailing dot
// ignored); a malformed name's key equals no well-formed name's.
std::string name_key(std::string_view name);
inline bool same_name(std::string_view a, std::string_view b) {
  return name_key(a) == name_key(b);
}

// A query for name and type with recursion desired and, with edns, an EDNS0 OPT record; the ID
// is left 0 for the sender to draw.
std::vector<unsigned char> build_query(const Name &name, uint16_t type, bool edns);

}  // namespace lanpeek::unicast

#endif
