// SPDX-License-Identifier: MIT
// Dynamic updates on the wire: TSIG signatures against the reference tool (nsupdate of
// bind9-dnsutils), the checks of a server's signed answer, and the update messages for a
// service against what nsupdate sends for the same records.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsig.h"
#include "update.h"

namespace {

using namespace lanpeek::unicast;

// Reads two digits per byte, so "e770" gives 0xe7 and 0x70. An odd digit at the end is dropped,
// and std::stoul throws when a pair does not begin with a hexadecimal digit.
std::vector<unsigned char> hex(const std::string &h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// High nibble first and in lower case, as in the captured constants below, so a mismatch shows up
// as a readable string difference.
std::string hexof(const std::vector<unsigned char> &v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// EXPECT_TRUE rather than ASSERT_TRUE, since a fatal assertion cannot be used in a function that
// returns a value. After a failed parse the test goes on with whatever is in k.
TsigKey key(const char *name, const char *secret) {
  TsigKey k;
  std::string error;
  EXPECT_TRUE(tsig_key_parse(name, secret, &k, &error)) << error;
  return k;
}

// nsupdate -k with key "kat-key" (secret below) sending "update add cam._x._tcp.site.example. 120
// SRV 0 0 80 host.site.example.", captured on loopback: the message it signed, and as sent.
constexpr char kKatSecret[] = "a2I2LHHuv2Zbd4ZcsvG0SMijpZ3vEGWiXJC1Nfg6BOC=";
// The signing time is part of the MAC, so it has to be the captured one. It appears in kKatSigned
// as the 48-bit 00006b3c032d, followed by the fudge 012c, 300 seconds.
constexpr uint64_t kKatTime = 0x6b3c032d;
// The header counts are one zone, no prerequisites, one update and no additional records. The MAC
// is computed over the message in this state, before the TSIG record is counted.
const char *const kKatBody =
    "e770280000010000000100000473697465076578616d706c6500000600010363616d025f78045f746370047369746507"
    "6578616d706c65000021000100000078001900000000005004686f73740473697465076578616d706c6500";
// Differs from kKatBody in the additional count, now 0001, and in the TSIG record at the end. Its
// data length 003d is 61: algorithm name 13, time 6, fudge 2, MAC size 2, MAC 32, original ID 2,
// error 2 and other length 2.
const char *const kKatSigned =
    "e770280000010000000100010473697465076578616d706c6500000600010363616d025f78045f746370047369746507"
    "6578616d706c65000021000100000078001900000000005004686f73740473697465076578616d706c6500076b61742d"
    "6b65790000fa00ff00000000003d0b686d61632d7368613235360000006b3c032d012c00206a834ef299df78dd5d6294"
    "a19e1c9c3f43b87aa9c841e521c2c883651aeae9aee77000000000";

TEST(Tsig, SignsAsTheReferenceToolDoes) {
  std::vector<unsigned char> m = hex(kKatBody);
  std::string mac;
  // The key name's case does not reach the wire: it is signed and sent in canonical form.
  tsig_sign(&m, key("KAT-Key.", kKatSecret), kKatTime, &mac);
  EXPECT_EQ(hexof(m), kKatSigned);
  // The MAC is handed back as 32 raw bytes, not as hex. A client has to keep it, because
  // tsig_verify needs the request's MAC to check the answer.
  EXPECT_EQ(mac.size(), 32u);
}

TEST(Tsig, KeysAreCheckedAndTheSecretIsNeverInAnError) {
  struct Case {
    const char *name, *secret;
  } bad[] = {
      {"", "c2VjcmV0"},
      {"a..b", "c2VjcmV0"},
      {"k", ""},
      {"k", "not base64!"},
      {"k", "c2VjcmV0c2VjcmV0x"},  // not a multiple of four
      {"k", "===="},
  };
  for (const Case &c : bad) {
    TsigKey k;
    std::string error;
    EXPECT_FALSE(tsig_key_parse(c.name, c.secret, &k, &error)) << c.name << " " << c.secret;
    EXPECT_FALSE(error.empty()) << c.name << " " << c.secret;
    // An empty secret is left out here: find("") matches at position 0 in any string, so the check
    // would fail whatever the error says.
    if (*c.secret != '\0') {
      EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    }
  }
  TsigKey k = key("k", " c2Vj cmV0 \n");  // whitespace as in a key file
  EXPECT_EQ(k.secret, "secret");
}

// An answer as a server signs it (RFC 8945 §4.3.3, written out here apart from tsig.cc): the
// request's MAC, the answer, then the TSIG variables.
struct Signed {
  // Tests fill this by position, as in {now, 0, true, "other-key"}, so the order of the fields
  // matters. Only time has no default and is given by each caller.
  uint64_t time;
  uint16_t error = 0;
  bool with_mac = true;
  std::string key_name = "kat-key";
};

// Builds the answer in the order the MAC needs: first the message without its TSIG record, then
// the MAC over request MAC, message and variables, and last the record itself with the count
// raised to match.
std::vector<unsigned char> server_answer(const std::string &secret, const std::string &request_mac,
                                         const Signed &s) {
  // ID 0x1234, then flags 0xa800: the response bit with opcode 5 (update) and response code 0. One
  // zone entry follows, and the last byte, the additional count, stays 0 until the MAC is done.
  std::vector<unsigned char> m = {0x12, 0x34, 0xa8, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // The length is given because the literal holds zero bytes: 5 for "site", 8 for "example", 1 for
  // the root, 2 each for type SOA and class IN, 18 in all. With the 12 header bytes the unsigned
  // message is 30 bytes long.
  for (unsigned char c : std::string("\4site\7example\0\0\6\0\1", 18)) m.push_back(c);
  auto put16 = [](std::string *o, unsigned v) {
    o->push_back(static_cast<char>(v >> 8));
    o->push_back(static_cast<char>(v));
  };
  std::string kname;
  // Turns dotted text into length-prefixed labels: "kat-key" becomes 7, the seven letters and the
  // closing zero. A dot at the end of the name adds no empty label.
  for (const char *p = s.key_name.c_str(); *p;) {
    const char *dot = strchr(p, '.');
    size_t n = dot ? size_t(dot - p) : strlen(p);
    kname.push_back(static_cast<char>(n));
    kname.append(p, n);
    p += n + (dot ? 1 : 0);
  }
  kname.push_back('\0');
  const std::string alg("\x0bhmac-sha256\0", 13);
  std::string t48;
  // The time is a 48-bit big-endian number, so six bytes are written, from shift 40 down to 0.
  for (int shift = 40; shift >= 0; shift -= 8) t48.push_back(static_cast<char>(s.time >> shift));
  // The signed variables are not the record as sent: the record type, the data length, the MAC
  // size and the original ID are left out. Name, class ANY, TTL 0, algorithm, time, fudge, error
  // and other length are covered.
  std::string vars = kname;
  put16(&vars, 255);
  vars.append(4, '\0');
  vars += alg + t48;
  put16(&vars, 300);
  put16(&vars, s.error);
  put16(&vars, 0);
  std::string mac;
  if (s.with_mac) {
    GHmac *h = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(secret.data()),
                          secret.size());
    // The request's MAC goes in first with its own two-byte length, 00 20 for 32 bytes. This ties
    // the answer to one request: the same answer checked against another request's MAC fails.
    std::string prefix;
    put16(&prefix, static_cast<unsigned>(request_mac.size()));
    prefix += request_mac;
    g_hmac_update(h, reinterpret_cast<const guchar *>(prefix.data()), prefix.size());
    g_hmac_update(h, m.data(), m.size());
    g_hmac_update(h, reinterpret_cast<const guchar *>(vars.data()), vars.size());
    guint8 d[32];
    gsize n = sizeof d;
    g_hmac_get_digest(h, d, &n);
    g_hmac_unref(h);
    mac.assign(reinterpret_cast<char *>(d), n);
  }
  // The record as sent: type 250 (TSIG), class 255 (ANY), TTL 0. Without a MAC the size field
  // below is 0 and the data shrinks from 61 to 29 bytes.
  std::string rr = kname;
  put16(&rr, 250);
  put16(&rr, 255);
  rr.append(4, '\0');
  std::string rdata = alg + t48;
  put16(&rdata, 300);
  put16(&rdata, static_cast<unsigned>(mac.size()));
  rdata += mac;
  // The original ID, equal to the one in the header above.
  put16(&rdata, 0x1234);
  put16(&rdata, s.error);
  put16(&rdata, 0);
  put16(&rr, static_cast<unsigned>(rdata.size()));
  rr += rdata;
  m.insert(m.end(), rr.begin(), rr.end());
  // Raised only now, since the MAC was computed with the count at 0. A verifier has to take the
  // record off and lower the count again before hashing.
  m[11] = 1;
  return m;
}

TEST(Tsig, AnswersAreBelievedOnlyWhenSignedOverThisRequest) {
  const TsigKey k = key("kat-key", kKatSecret);
  const std::string mac(32, '\x5a');
  const uint64_t now = 1800000000;
  uint16_t error = 0;
  auto verify = [&](const std::vector<unsigned char> &a, const std::string &request_mac) {
    return tsig_verify(a.data(), a.size(), k, request_mac, now, &error);
  };
  const std::vector<unsigned char> good = server_answer(k.secret, mac, {now - 20});
  EXPECT_EQ(verify(good, mac), TsigResult::kOk);
  EXPECT_EQ(verify(good, std::string(32, '\x5b')), TsigResult::kBadMac);  // another request's
  // Byte 3 holds the response code, byte 14 is a letter of the zone name, and the byte 40 from the
  // end is the high half of the MAC size, which turns 32 into 288. The last may fail as malformed
  // rather than as a bad MAC, hence EXPECT_NE.
  for (size_t at : {size_t(3), size_t(14), good.size() - 40}) {
    std::vector<unsigned char> changed = good;
    changed[at] ^= 1;
    EXPECT_NE(verify(changed, mac), TsigResult::kOk) << "byte " << at;
  }
  // One second past the fudge of 300. The MAC itself is right, so the time alone decides the
  // result.
  EXPECT_EQ(verify(server_answer(k.secret, mac, {now + 301}), mac), TsigResult::kBadTime);
  EXPECT_EQ(verify(server_answer("other secret", mac, {now}), mac), TsigResult::kBadMac);
  // Signed with the right secret under another name, so the mismatch of the names has to be
  // reported by itself.
  EXPECT_EQ(verify(server_answer(k.secret, mac, {now, 0, true, "other-key"}), mac),
            TsigResult::kOtherKey);
  // BADSIG and BADKEY come unsigned, with the error in the record.
  EXPECT_EQ(verify(server_answer(k.secret, mac, {now, kTsigBadSig, false}), mac),
            TsigResult::kError);
  EXPECT_EQ(error, kTsigBadSig);
  // A signed BADTIME is still a BADTIME.
  EXPECT_EQ(verify(server_answer(k.secret, mac, {now, kTsigBadTime}), mac), TsigResult::kError);
  EXPECT_EQ(error, kTsigBadTime);
  // The first 30 bytes are the header and the zone entry. With the count back at 0 they form a
  // complete message that carries no TSIG record.
  std::vector<unsigned char> plain(good.begin(), good.begin() + 30);
  plain[11] = 0;
  EXPECT_EQ(verify(plain, mac), TsigResult::kUnsigned);
  // Cuts inside the header, one byte into the TSIG record, and just before the last byte.
  for (size_t cut : {size_t(5), size_t(31), good.size() - 1}) {
    std::vector<unsigned char> short_(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_NE(verify(short_, mac), TsigResult::kOk) << cut;
  }
}

// nsupdate's messages for the same service (prereq nxdomain / yxrrset, update add / delete),
// captured on loopback, with their names written out uncompressed and the ID zeroed.
const char *const kNsupdateFresh =
    "0000280000010001000700000473697465076578616d706c6500000600010543616d20310b5f6b656c6f2d766964656f"
    "045f7463700473697465076578616d706c650000ff00fe0000000000000b5f6b656c6f2d766964656f045f7463700473"
    "697465076578616d706c6500000c00010000007800250543616d20310b5f6b656c6f2d766964656f045f746370047369"
    "7465076578616d706c65000543616d20310b5f6b656c6f2d766964656f045f7463700473697465076578616d706c6500"
    "0021000100000078001a000000001f90056465762d310473697465076578616d706c65000543616d20310b5f6b656c6f"
    "2d766964656f045f7463700473697465076578616d706c65000010000100000078000d0c70726f647563743d56656c61"
    "056465762d310473697465076578616d706c6500000100ff000000000000056465762d310473697465076578616d706c"
    "6500001c00ff000000000000056465762d310473697465076578616d706c650000010001000000780004c61200070564"
    "65762d310473697465076578616d706c6500001c000100000078001020010db8000000000000000000000007";
// The prerequisite is the SRV record with its exact value, so the update applies only while the
// name still points at this host and port. The old TXT set is deleted before the new one is added,
// so changed text replaces it instead of standing beside it.
const char *const kNsupdateOurs =
    "0000280000010001000800000473697465076578616d706c6500000600010543616d20310b5f6b656c6f2d766964656f"
    "045f7463700473697465076578616d706c65000021000100000000001a000000001f90056465762d3104736974650765"
    "78616d706c65000543616d20310b5f6b656c6f2d766964656f045f7463700473697465076578616d706c6500001000ff"
    "0000000000000b5f6b656c6f2d766964656f045f7463700473697465076578616d706c6500000c000100000078002505"
    "43616d20310b5f6b656c6f2d766964656f045f7463700473697465076578616d706c65000543616d20310b5f6b656c6f"
    "2d766964656f045f7463700473697465076578616d706c65000021000100000078001a000000001f90056465762d3104"
    "73697465076578616d706c65000543616d20310b5f6b656c6f2d766964656f045f7463700473697465076578616d706c"
    "65000010000100000078000d0c70726f647563743d56656c61056465762d310473697465076578616d706c6500000100"
    "ff000000000000056465762d310473697465076578616d706c6500001c00ff000000000000056465762d310473697465"
    "076578616d706c650000010001000000780004c6120007056465762d310473697465076578616d706c6500001c000100"
    "000078001020010db8000000000000000000000007";
// The PTR record is deleted by value (class NONE), because other instances share its owner name.
// The instance loses its records of any type, the host its A and AAAA sets.
const char *const kNsupdateRemove =
    "0000280000010001000400000473697465076578616d706c6500000600010543616d20310b5f6b656c6f2d766964656f"
    "045f7463700473697465076578616d706c65000021000100000000001a000000001f90056465762d3104736974650765"
    "78616d706c65000b5f6b656c6f2d766964656f045f7463700473697465076578616d706c6500000c00fe000000000025"
    "0543616d20310b5f6b656c6f2d766964656f045f7463700473697465076578616d706c65000543616d20310b5f6b656c"
    "6f2d766964656f045f7463700473697465076578616d706c650000ff00ff000000000000056465762d31047369746507"
    "6578616d706c6500000100ff000000000000056465762d310473697465076578616d706c6500001c00ff000000000000";

// Names are lists of labels without the root, which lets the instance label "Cam 1" hold a space.
// The values are those in the captured messages, so a change here breaks the comparison.
ServiceRecords cam() {
  ServiceRecords s;
  s.zone = {"site", "example"};
  s.service = {"_kelo-video", "_tcp", "site", "example"};
  s.instance = s.service;
  s.instance.insert(s.instance.begin(), "Cam 1");
  s.host = {"dev-1", "site", "example"};
  s.port = 8080;
  // TXT data in wire form: the length byte 12, then the 12 characters of the entry.
  s.txt = "\x0cproduct=Vela";
  // Addresses are raw bytes in network order. The explicit lengths keep the zero bytes, at which a
  // plain literal would end.
  s.ipv4 = {std::string("\xc6\x12\x00\x07", 4)};
  s.ipv6 = {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16)};
  s.ttl = 120;
  return s;
}

TEST(Update, MessagesAgreeWithTheReferenceTool) {
  const struct {
    UpdateKind kind;
    const char *expected;
  } cases[] = {
      {UpdateKind::kFresh, kNsupdateFresh},
      {UpdateKind::kOurs, kNsupdateOurs},
      {UpdateKind::kRemove, kNsupdateRemove},
  };
  for (const auto &c : cases) {
    // The last argument is the lease. With 0 no OPT record is added, and the captures have none
    // either.
    EXPECT_EQ(hexof(build_update(cam(), c.kind, 0)), c.expected) << static_cast<int>(c.kind);
  }
}

TEST(Update, LeaseOptionAndHostRecordsLeftToOthers) {
  const std::vector<unsigned char> plain = build_update(cam(), UpdateKind::kFresh, 0);
  std::vector<unsigned char> leased = build_update(cam(), UpdateKind::kFresh, 3600);
  // One OPT record at the end: root owner, payload 1232, option 2 of 4 bytes, 3600.
  ASSERT_EQ(leased.size(), plain.size() + 19);
  EXPECT_EQ(leased[11], 1);
  EXPECT_EQ(hexof(std::vector<unsigned char>(leased.end() - 19, leased.end())),
            "00002904d00000000000080002000400000e10");
  // With the count put back and the 19 bytes cut off, the rest must be the plain message: a lease
  // changes nothing else.
  leased[11] = 0;
  EXPECT_EQ(std::vector<unsigned char>(leased.begin(), leased.end() - 19), plain);

  // A service on a host named by the caller leaves that host's addresses alone.
  ServiceRecords other = cam();
  other.host_records = false;
  for (UpdateKind kind : {UpdateKind::kFresh, UpdateKind::kOurs, UpdateKind::kRemove}) {
    const std::string m = hexof(build_update(other, kind, 0));
    // The pattern is the host name, its root byte, type A and the first digit of the class, so it
    // finds both an add (0001) and a delete (00ff). The host as SRV target does not match, as
    // another owner name follows it there.
    EXPECT_EQ(m.find("056465762d310473697465076578616d706c650000010"), std::string::npos);
  }

  Message answer;
  Record opt;
  opt.type = kTypeOpt;
  // Two options: code 10 with 2 bytes, then code 2 with 4 bytes, 0x00000258. The lease comes
  // second, so the reader has to step over an option it does not want. "ab" is a literal of its
  // own because \x02ab would be read as one escape.
  opt.data = std::string("\0\x0a\0\x02" "ab" "\0\x02\0\x04\0\0\x02\x58", 14);  // a cookie, then 600
  answer.additionals.push_back(opt);
  EXPECT_EQ(granted_lease(answer), 600u);
  // Keeps the lease option's code and length but two of its four data bytes. The result is 0, not
  // a number made from half a value.
  answer.additionals[0].data.resize(12);  // cut inside the option
  EXPECT_EQ(granted_lease(answer), 0u);
}

}  // namespace
