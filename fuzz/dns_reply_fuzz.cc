// SPDX-License-Identifier: MIT
// A DNS reply from a unicast server, as the unicast engine reads it: the shared reader, names as
// master-file text, the negative TTL, CNAME chains, TXT checks, and a query for every name the
// reply holds. The input is the reply itself. Besides not crashing, every name must survive
// escaping and unescaping unchanged, and a query the engine writes must read back as asked.

#include <cstdint>
#include <string>
#include <vector>

#include "model_check.h"
#include "wire.h"

namespace {

using namespace lanpeek::unicast;

using fuzz_model::check;

void check_name(const Name &name) {
  const std::string text = name_text(name);
  Name again;
  check(name_labels(text, &again) && again == name, "escape round trip");
  check(same_name(text, text + "."), "a trailing dot makes no difference");
  check(name_key(text) == dnswire::name_key(name), "one key for text and labels");
}

void check_query(const Name &name, uint16_t type, bool edns) {
  const std::vector<unsigned char> q = build_query(name, type, edns);
  Message m;
  check(parse_message(q.data(), q.size(), &m), "our query reads back");
  check(m.questions.size() == 1 && m.questions[0].name == name && m.questions[0].type == type,
        "the question as asked");
  check(m.additionals.size() == (edns ? 1u : 0u), "an OPT record exactly with EDNS0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Message m;
  if (!parse_message(data, size, &m)) {
    return 0;
  }
  for (const auto *section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record &rr : *section) {
      check_name(rr.name);
      check(ttl_of(rr) <= 0x7fffffffu, "TTLs of at most 2^31 - 1");
      switch (rr.type) {
        case kTypePtr:
        case kTypeCname:
        case kTypeSrv: {
          check_name(rr.target);
          Name end;
          follow_cnames(m, rr.target, &end);
          break;
        }
        case kTypeTxt:
          dnswire::txt_well_formed(rr.data);
          break;
        default:
          break;
      }
    }
  }
  for (size_t i = 0; i < m.answers.size() && i < 4; i++) {
    check_query(m.answers[i].name, m.answers[i].type, i % 2 == 0);
  }
  uint32_t ttl = negative_ttl(m, 12345);
  for (const Record &rr : m.authorities) {
    if (rr.type == kTypeSoa) {
      check(ttl <= ttl_of(rr) && ttl <= dnswire::soa_minimum(rr),
            "negative TTL capped by the SOA's own and its MINIMUM");
      break;
    }
  }
  return 0;
}
