// SPDX-License-Identifier: MIT
#include "tsig.h"

#include <glib.h>

#include <cstring>

namespace lanpeek::unicast {

namespace {

constexpr size_t kMacSize = 32;  // HMAC-SHA256, never truncated by us
// The fixed DNS header: ID, flags and four 16-bit counts, which is where the offsets 10 and 11
// (ARCOUNT) used below come from.
constexpr size_t kHeaderSize = 12;
const Name kAlgorithm = {"hmac-sha256"};

void put16(std::string *out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Big-endian, high octet first; bits above the 48th are dropped. 0x0102 becomes 00 00 00 00 01 02.
void put48(std::string *out, uint64_t v) {
  for (int shift = 40; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// Uncompressed wire form; lower case where the MAC wants canonical names.
std::string wire_name(const Name &name, bool lower) {
  std::string out;
  for (const std::string &label : name) {
    out.push_back(static_cast<char>(label.size()));
    for (char c : label) {
      out.push_back(lower ? g_ascii_tolower(c) : c);
    }
  }
  // The root label ends the name, so an empty Name still gives one zero octet.
  out.push_back('\0');
  return out;
}

// Filled by tsig_sign from its arguments and by tsig_verify from the answer, so that both build
// the MAC input through variables().
struct TsigFields {
  uint64_t time = 0;
  uint16_t fudge = 0;
  uint16_t original_id = 0;
  uint16_t error = 0;
  std::string mac, other;
};

// The TSIG variables (RFC 8945 §4.3.3) that follow the message in the MAC.
std::string variables(const TsigKey &key, const TsigFields &f) {
  // The order and widths here are the protocol's: any change makes every MAC differ from the
  // peer's. The original ID is left out because the MAC covers it in the message header.
  std::string v = wire_name(key.name, true);
  put16(&v, kClassAny);
  v.append(4, '\0');  // TTL
  v += wire_name(kAlgorithm, true);
  put48(&v, f.time);
  put16(&v, f.fudge);
  put16(&v, f.error);
  put16(&v, static_cast<uint16_t>(f.other.size()));
  v += f.other;
  return v;
}

// One digest over prefix, message and variables, in that order. The prefix is empty for a request
// and holds the request's MAC for an answer.
std::string hmac(const TsigKey &key, const std::string &prefix, const unsigned char *msg,
                 size_t len, const std::string &vars) {
  GHmac *h = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(key.secret.data()),
                        key.secret.size());
  if (!prefix.empty()) {
    g_hmac_update(h, reinterpret_cast<const guchar *>(prefix.data()),
                  static_cast<gssize>(prefix.size()));
  }
  g_hmac_update(h, msg, static_cast<gssize>(len));
  g_hmac_update(h, reinterpret_cast<const guchar *>(vars.data()),
                static_cast<gssize>(vars.size()));
  guint8 digest[kMacSize];
  gsize size = sizeof digest;
  g_hmac_get_digest(h, digest, &size);
  g_hmac_unref(h);
  return std::string(reinterpret_cast<char *>(digest), size);
}

// A bounds-checked reader over the raw message, for the parts the MAC covers byte for byte.
struct Reader {
  const unsigned char *p;
  size_t len, pos;
  // Once false it stays false, so a caller can chain reads and test it once at the end; a failed
  // u16 returns 0 without moving.
  bool ok = true;

  uint16_t u16() {
    if (pos + 2 > len) {
      ok = false;
      return 0;
    }
    uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    // Read in a statement of its own: both halves come from u16, and the high one must be taken
    // first.
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  void skip(size_t n) {
    if (pos + n > len) {
      ok = false;
    } else {
      pos += n;
    }
  }
  // Reads a name at pos (following compression pointers backwards only) and moves past it.
  Name name() {
    Name out;
    size_t at = pos;
    bool jumped = false;
    size_t total = 0;
    // Labels and pointers both count as hops. Pointing backwards is not enough to end the walk: a
    // label at 12 followed by a pointer to 12 would repeat until this bound or the length limit
    // stops it.
    for (int hops = 0; ok && hops < 128; hops++) {
      if (at >= len) {
        break;
      }
      unsigned n = p[at];
      if (n == 0) {
        if (!jumped) {
          pos = at + 1;
        }
        return out;
      }
      if ((n & 0xC0) == 0xC0) {
        if (at + 1 >= len) {
          break;
        }
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // octet after the header.
        size_t target = (n & 0x3F) << 8 | p[at + 1];
        if (target >= at) {
          break;
        }
        // Only the first pointer decides where the record goes on, two octets after its start;
        // later jumps move at alone.
        if (!jumped) {
          pos = at + 2;
        }
        jumped = true;
        at = target;
        continue;
      }
      // Top bits 01 and 10 are neither a length nor a pointer. The total grows inside the
      // condition, only for a label that fits the message.
      if ((n & 0xC0) != 0 || at + 1 + n > len || (total += n + 1) > kMaxNameWire) {
        break;
      }
      out.emplace_back(reinterpret_cast<const char *>(p + at + 1), n);
      at += 1 + n;
    }
    ok = false;
    return out;
  }
  static constexpr size_t kMaxNameWire = 255;
};

}  // namespace

// *key is written only once everything has been checked, so a failure leaves the caller's key as
// it was.
bool tsig_key_parse(const std::string &name, const std::string &secret_b64, TsigKey *key,
                    std::string *error) {
  Name labels;
  if (name.empty() || !name_labels(name, &labels) || labels.empty()) {
    *error = "not a TSIG key name: \"" + name + "\"";
    return false;
  }
  for (std::string &label : labels) {
    for (char &c : label) {
      c = g_ascii_tolower(c);
    }
  }
  // g_base64_decode takes anything; a secret is checked here so that a typo is an error, not a
  // key that every server refuses.
  std::string clean;
  for (char c : secret_b64) {
    // White space is dropped, so a secret wrapped over several lines is accepted.
    if (g_ascii_isspace(c)) {
      continue;
    }
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') {
      *error = "the TSIG secret is not base64";
      return false;
    }
    clean.push_back(c);
  }
  // Padding may only be the last one or two characters: "QQ==" passes, "Q===" has three and "QQ=A"
  // has data after it.
  const size_t pad = clean.find('=');
  if (clean.empty() || clean.size() % 4 != 0 ||
      (pad != std::string::npos &&
       (clean.size() - pad > 2 || clean.find_first_not_of('=', pad) != std::string::npos))) {
    *error = "the TSIG secret is not base64";
    return false;
  }
  gsize size = 0;
  guchar *raw = g_base64_decode(clean.c_str(), &size);
  std::string secret(reinterpret_cast<char *>(raw), size);
  // A plain memset just before the free could be optimised away.
  explicit_bzero(raw, size);
  g_free(raw);
  if (secret.empty()) {
    *error = "the TSIG secret is empty";
    return false;
  }
  key->name = std::move(labels);
  key->secret = std::move(secret);
  return true;
}

// The message needs its full header and its final ID, which is why the resolver calls prepare
// after drawing one; a later change to a signed octet breaks the MAC. Keep *mac: tsig_verify needs
// it for the answer.
void tsig_sign(std::vector<unsigned char> *message, const TsigKey &key, uint64_t time,
               std::string *mac) {
  std::vector<unsigned char> &m = *message;
  TsigFields f;
  f.time = time;
  f.fudge = kTsigFudge;
  f.original_id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  *mac = hmac(key, "", m.data(), m.size(), variables(key, f));
  // The MAC was taken before the record is appended and ARCOUNT raised; the receiver undoes both
  // before checking.
  std::string rr = wire_name(key.name, true);
  put16(&rr, kTypeTsig);
  put16(&rr, kClassAny);
  rr.append(4, '\0');
  std::string rdata = wire_name(kAlgorithm, true);
  put48(&rdata, f.time);
  put16(&rdata, f.fudge);
  put16(&rdata, static_cast<uint16_t>(mac->size()));
  rdata += *mac;
  put16(&rdata, f.original_id);
  put16(&rdata, 0);  // error
  put16(&rdata, 0);  // other len
  // The length is known only now: 13 for the algorithm name, 6 + 2 + 2, the 32 of the MAC, then 2
  // + 2 + 2, so 61.
  put16(&rr, static_cast<uint16_t>(rdata.size()));
  rr += rdata;
  m.insert(m.end(), rr.begin(), rr.end());
  const uint16_t arcount = static_cast<uint16_t>((m[10] << 8 | m[11]) + 1);
  m[10] = static_cast<unsigned char>(arcount >> 8);
  m[11] = static_cast<unsigned char>(arcount & 0xff);
}

TsigResult tsig_verify(const unsigned char *answer, size_t len, const TsigKey &key,
                       const std::string &request_mac, uint64_t now, uint16_t *tsig_error) {
  *tsig_error = 0;
  if (len < kHeaderSize) {
    return TsigResult::kMalformed;
  }
  Reader r{answer, len, 0};
  r.skip(4);
  // A braced list is evaluated left to right, so the counts come in header order: question,
  // answer, authority, additional.
  const unsigned counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  if (counts[3] == 0) {
    return TsigResult::kUnsigned;
  }
  for (unsigned i = 0; i < counts[0] && r.ok; i++) {
    r.name();
    r.skip(4);
  }
  const unsigned records = counts[1] + counts[2] + counts[3];
  size_t tsig_at = 0;
  for (unsigned i = 0; i < records && r.ok; i++) {
    // After the loop this is the start of the last record, the only place where a TSIG record is
    // looked for.
    tsig_at = r.pos;
    r.name();
    r.skip(8);
    const uint16_t rdlen = r.u16();
    r.skip(rdlen);
  }
  // The records must end exactly where the message does; octets left over would lie outside what
  // is checked.
  if (!r.ok || r.pos != len) {
    return TsigResult::kMalformed;
  }
  // The reader gets the whole message, not just the record, since names may point back into it.
  Reader t{answer, len, tsig_at};
  const Name owner = t.name();
  const uint16_t type = t.u16();
  t.skip(6);  // class, TTL
  const uint16_t rdlen = t.u16();
  if (!t.ok || type != kTypeTsig) {
    return TsigResult::kUnsigned;
  }
  // The walk above has shown that this lies within the message; the fields must fill the rdata
  // exactly.
  const size_t rdata_end = t.pos + rdlen;
  const Name algorithm = t.name();
  TsigFields f;
  f.time = static_cast<uint64_t>(t.u16()) << 32;
  f.time |= t.u32();
  f.fudge = t.u16();
  const uint16_t mac_size = t.u16();
  if (t.ok && t.pos + mac_size <= rdata_end) {
    f.mac.assign(reinterpret_cast<const char *>(answer + t.pos), mac_size);
  }
  t.skip(mac_size);
  f.original_id = t.u16();
  f.error = t.u16();
  const uint16_t other_len = t.u16();
  if (t.ok && t.pos + other_len <= rdata_end) {
    f.other.assign(reinterpret_cast<const char *>(answer + t.pos), other_len);
  }
  t.skip(other_len);
  if (!t.ok || t.pos != rdata_end) {
    return TsigResult::kMalformed;
  }
  *tsig_error = f.error;
  if (!dnswire::name_equal(owner, key.name) || !dnswire::name_equal(algorithm, kAlgorithm)) {
    return f.error != 0 ? TsigResult::kError : TsigResult::kOtherKey;
  }
  // BADSIG and BADKEY come unsigned (RFC 8945 §5.3.2); BADTIME is signed.
  if (f.mac.empty()) {
    return f.error != 0 ? TsigResult::kError : TsigResult::kMalformed;
  }
  // A shortened MAC is refused, which also keeps the comparison loop within f.mac.
  if (f.mac.size() != kMacSize) {
    return TsigResult::kBadMac;
  }
  // The message as it was before the TSIG record: its own ID and one record fewer.
  std::vector<unsigned char> body(answer, answer + tsig_at);
  // The ID in the header may have been changed on the way; the MAC was made over the original one.
  body[0] = static_cast<unsigned char>(f.original_id >> 8);
  body[1] = static_cast<unsigned char>(f.original_id & 0xff);
  const uint16_t arcount = static_cast<uint16_t>(counts[3] - 1);
  body[10] = static_cast<unsigned char>(arcount >> 8);
  body[11] = static_cast<unsigned char>(arcount & 0xff);
  std::string prefix;
  // The request's MAC, length first, ties the answer to that request: a 32-octet MAC is preceded
  // by 00 20.
  put16(&prefix, static_cast<uint16_t>(request_mac.size()));
  prefix += request_mac;
  const std::string expected = hmac(key, prefix, body.data(), body.size(), variables(key, f));
  // Compared in constant time: the difference must not tell where the first wrong byte is.
  unsigned char diff = 0;
  for (size_t i = 0; i < kMacSize; i++) {
    diff |= static_cast<unsigned char>(expected[i] ^ f.mac[i]);
  }
  if (diff != 0) {
    return TsigResult::kBadMac;
  }
  // Tested before the clock, so that a signed BADTIME is reported as the server's error and not as
  // our own kBadTime.
  if (f.error != 0) {
    return TsigResult::kError;
  }
  // Subtracted from the larger side, as unsigned values would wrap. The fudge is the answer's own:
  // with time 1000 and fudge 300, 1300 is accepted and 1301 is not.
  const uint64_t skew = now > f.time ? now - f.time : f.time - now;
  return skew > f.fudge ? TsigResult::kBadTime : TsigResult::kOk;
}

std::string tsig_error_text(uint16_t error) {
  switch (error) {
    case kTsigBadSig:
      return "BADSIG";
    case kTsigBadKey:
      return "BADKEY";
    case kTsigBadTime:
      return "BADTIME";
    case kTsigBadTrunc:
      return "BADTRUNC";
    default:
      // Codes without a name here keep their number, so a log line still tells them apart.
      return "TSIG error " + std::to_string(error);
  }
}

}  // namespace lanpeek::unicast
