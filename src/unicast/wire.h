// SPDX-License-Identifier: MIT
// The little of the DNS wire the unicast engine reads itself: c-ares sends, retries and falls
// back to TCP, and expands compressed names; we walk the records of an answer for their TTLs and
// additional sections (its ares_parse_* calls give neither), and write the question, because
// c-ares 1.18 cannot encode a label holding a byte that needs a \DDD escape.
#ifndef LANPEEK_UNICAST_WIRE_H
#define LANPEEK_UNICAST_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanpeek::unicast {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeSoa = 6;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeOpt = 41;
constexpr uint16_t kClassIn = 1;
// Our EDNS0 receive size: the DNS flag day's figure, which avoids IP fragmentation.
constexpr uint16_t kEdnsPayload = 1232;

enum class Section { kAnswer, kAuthority, kAdditional };

struct Record {
  Section section;
  std::string owner;  // presentation form as ares_expand_name gives it, no trailing dot
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  size_t rdata;  // offset of the RDATA in the message
  uint16_t rdlen;
};

struct Message {
  const unsigned char *buf = nullptr;
  size_t len = 0;
  unsigned rcode = 0;
  bool truncated = false;
  std::vector<Record> records;
};

// Walks every record of a reply. False when the message is malformed anywhere.
bool parse_message(const unsigned char *buf, size_t len, Message *out);

// The domain name at offset off (inside the RDATA of rr), in presentation form. Sets *used to its
// length on the wire when used is given. False when it is malformed or leaves the RDATA.
bool rdata_name(const Message &m, const Record &rr, size_t off, std::string *name,
                size_t *used = nullptr);

// The negative-caching TTL of a NODATA / NXDOMAIN reply (RFC 2308: the SOA's TTL, capped by its
// MINIMUM field), or fallback when the reply carries no SOA.
uint32_t negative_ttl(const Message &m, uint32_t fallback);

// Follows the CNAME chain from name inside the answer section. Sets *target to where it ends;
// false on a loop or a chain longer than we follow.
bool follow_cnames(const Message &m, const std::string &name, std::string *target);

// Splits a presentation-form name (escapes \X and \DDD) into raw labels. False when the name is
// malformed: an empty label inside, a label over 63 bytes, over 255 bytes in all, a bad escape.
bool name_labels(std::string_view name, std::vector<std::string> *labels);

// One raw label in presentation form (the escapes ares_expand_name uses).
std::string escape_label(std::string_view raw);

// Case-insensitive comparison of two presentation-form names (ASCII only, RFC 4343), ignoring
// one trailing dot on either.
bool same_name(std::string_view a, std::string_view b);
std::string name_key(std::string_view name);

// A query for name and type with recursion desired and an EDNS0 OPT record; the ID is left 0
// for the sender to draw. False when the name is malformed.
bool build_query(std::string_view name, uint16_t type, std::vector<unsigned char> *out);

// Takes the OPT record off a query that build_query made; false when it has none.
bool strip_opt(std::vector<unsigned char> *query);

// True when the TXT RDATA is a well-formed run of length-prefixed strings.
bool txt_well_formed(const unsigned char *rdata, size_t len);

}  // namespace lanpeek::unicast

#endif
