// SPDX-License-Identifier: MIT
#include "wire.h"

#include <algorithm>

namespace lanpeek::unicast {

namespace {

constexpr size_t kMaxCnameHops = 8;

}  // namespace

bool parse_message(const unsigned char *buf, size_t len, Message *out) {
  return dnswire::parse(buf, len, out) == dnswire::ParseError::none;
}

uint32_t ttl_of(const Record &rr) {
  return rr.ttl > 0x7fffffffu ? 0 : rr.ttl;
}

uint32_t negative_ttl(const Message &m, uint32_t fallback) {
  for (const Record &rr : m.authorities) {
    if (rr.type == kTypeSoa) {
      return std::min(ttl_of(rr), dnswire::soa_minimum(rr));
    }
  }
  return fallback;
}

bool follow_cnames(const Message &m, const Name &name, Name *target) {
  Name at = name;
  for (size_t hop = 0; hop <= kMaxCnameHops; hop++) {
    const Record *cname = nullptr;
    for (const Record &rr : m.answers) {
      if (rr.type == kTypeCname && dnswire::name_equal(rr.name, at)) {
        cname = &rr;
        break;
      }
    }
    if (!cname) {
      *target = std::move(at);
      return true;
    }
    at = cname->target;
  }
  return false;
}

std::string name_key(std::string_view name) {
  Name labels;
  if (!name_labels(name, &labels)) {
    // Keys of names start with a label length, never with this byte.
    return "\xff" + std::string(name);
  }
  return dnswire::name_key(labels);
}

std::vector<unsigned char> build_query(const Name &name, uint16_t type, bool edns) {
  dnswire::Writer w(65535);
  w.set_flags(dnswire::kFlagRecursionDesired);
  w.add_question(dnswire::Question{name, type, kClassIn, false});
  if (edns) {
    dnswire::Record opt;  // root owner, class = payload size, TTL 0, no options
    opt.type = kTypeOpt;
    opt.klass = kEdnsPayload;
    w.add_additional(opt);
  }
  return w.finish();
}

}  // namespace lanpeek::unicast
