// SPDX-License-Identifier: MIT
// A DNS server's answer to a signed update, as the registrar reads it: the TSIG check over the
// raw bytes, then the reader and the lease the answer grants. The input is the answer itself,
// checked against one key, one request MAC and one time. Besides not crashing, an answer
// believed for this request must not be believed for another, nor with another secret.

#include <cstdint>
#include <string>

#include "model_check.h"
#include "tsig.h"
#include "update.h"

namespace {

using namespace lanpeek::unicast;

using fuzz_model::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TsigKey key, other;
  static bool ready = false;
  if (!ready) {
    std::string error;
    tsig_key_parse("kat-key", "a2F0LXRlc3Qtc2VjcmV0LWtleS0wMTIzNDU2Nzg5YWI=", &key, &error);
    other = key;
    other.secret[0] ^= 1;
    ready = true;
  }
  const std::string mac(32, '\x5a');
  const uint64_t now = 1800000000;
  uint16_t error = 0;
  const TsigResult r = tsig_verify(data, size, key, mac, now, &error);
  if (r == TsigResult::kOk) {
    uint16_t e2 = 0;
    check(tsig_verify(data, size, key, std::string(32, '\x5b'), now, &e2) != TsigResult::kOk,
          "believed for another request");
    check(tsig_verify(data, size, other, mac, now, &e2) != TsigResult::kOk,
          "believed with another secret");
    check(error == 0, "a good answer carries no TSIG error");
  }
  Message m;
  if (parse_message(data, size, &m)) {
    (void)granted_lease(m);
    (void)update_rcode_text(m.rcode());
  }
  (void)tsig_error_text(error);
  return 0;
}
