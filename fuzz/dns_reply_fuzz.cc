// SPDX-License-Identifier: MIT
// A DNS reply from a unicast server, as the unicast engine reads it: the record walk, names in
// RDATA (compressed, escaped), the negative TTL, CNAME chains and TXT checks. The input is the
// reply itself. Besides not crashing, every record must lie inside the message, and every name
// must survive unescaping and escaping unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire.h"

namespace {

using namespace lanpeek::unicast;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "model mismatch: %s\n", what);
    abort();
  }
}

void check_name(const std::string &name) {
  std::vector<std::string> labels, again;
  if (!name_labels(name, &labels)) {
    return;  // over DNS's limits once unescaped: the engine drops it
  }
  std::string joined;
  for (const std::string &l : labels) {
    joined += (joined.empty() ? "" : ".") + escape_label(l);
  }
  check(name_labels(joined, &again) && again == labels, "escape round trip");
  check(same_name(name, joined), "a name equals its own escaped form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Message m;
  if (!parse_message(data, size, &m)) {
    return 0;
  }
  for (const Record &rr : m.records) {
    check(rr.rdata + rr.rdlen <= size, "RDATA inside the message");
    check_name(rr.owner);
    std::string name;
    size_t used = 0;
    switch (rr.type) {
      case kTypePtr:
      case kTypeCname:
        if (rdata_name(m, rr, 0, &name, &used)) {
          check(used <= rr.rdlen, "name inside its RDATA");
          check_name(name);
          std::string end;
          follow_cnames(m, name, &end);
        }
        break;
      case kTypeSrv:
        if (rr.rdlen > 6 && rdata_name(m, rr, 6, &name, &used)) {
          check(6 + used <= rr.rdlen, "SRV target inside its RDATA");
          check_name(name);
        }
        break;
      case kTypeTxt:
        txt_well_formed(data + rr.rdata, rr.rdlen);
        break;
      default:
        break;
    }
  }
  uint32_t ttl = negative_ttl(m, 12345);
  for (const Record &rr : m.records) {
    if (rr.section == Section::kAuthority && rr.type == kTypeSoa && ttl != 12345) {
      check(ttl <= rr.ttl, "negative TTL capped by the SOA's own");
      break;
    }
  }
  return 0;
}
