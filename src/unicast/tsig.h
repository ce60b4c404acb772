// SPDX-License-Identifier: MIT
// Transaction signatures (RFC 8945) with HMAC-SHA256, for the dynamic updates of the
// registrar: a request is signed by appending a TSIG record, and the server's answer is checked
// against the request's MAC before anything in it is believed.
//
// The secret is kept only in TsigKey and never reaches a log line or an error text.
#ifndef LANPEEK_UNICAST_TSIG_H
#define LANPEEK_UNICAST_TSIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update.h"

namespace lanpeek::unicast {

constexpr uint16_t kTypeTsig = 250;

// The clock difference a server allows by default, and what we ask for.
constexpr uint16_t kTsigFudge = 300;
// TSIG's own error codes (RFC 8945 §5.3), in the record's Error field.
constexpr uint16_t kTsigBadSig = 16;
constexpr uint16_t kTsigBadKey = 17;
constexpr uint16_t kTsigBadTime = 18;
constexpr uint16_t kTsigBadTrunc = 22;

struct TsigKey {
  Name name;           // lower case: the name goes into the MAC in canonical form
  std::string secret;  // raw bytes
};

// name: the key's name as text; secret: base64 as in a key file. False with *error set (the
// text never holds the secret) when either is malformed or the secret is empty.
bool tsig_key_parse(const std::string &name, const std::string &secret_b64, TsigKey *key,
                    std::string *error);

// Appends a TSIG record to message (a complete DNS message with its header's counts) and
// counts it in ARCOUNT. time is seconds since 1970. The MAC is stored in *mac for the check of
// the answer.
void tsig_sign(std::vector<unsigned char> *message, const TsigKey &key, uint64_t time,
               std::string *mac);

enum class TsigResult {
  kOk,          // signed by the key, over this answer to this request
  kUnsigned,    // no TSIG record at the end of the additional section
  kError,       // the server's TSIG reports *error (BADSIG, BADKEY, BADTIME ...): not signed
  kBadMac,      // signed, but the MAC does not verify: not from the holder of the key
  kBadTime,     // a good MAC, but signed outside the fudge of now
  kMalformed,   // the TSIG record or the message around it cannot be read
  kOtherKey,    // signed with another key or algorithm
};

// Checks an answer (raw bytes) to a request signed with mac. *tsig_error gets the record's
// Error field when there is one.
TsigResult tsig_verify(const unsigned char *answer, size_t len, const TsigKey &key,
                       const std::string &request_mac, uint64_t now, uint16_t *tsig_error);

// "BADSIG", "BADKEY", "BADTIME" ... or the number.
std::string tsig_error_text(uint16_t error);

}  // namespace lanpeek::unicast

#endif
