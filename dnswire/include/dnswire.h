// SPDX-License-Identifier: MIT
// DNS messages on the wire (RFC 1035, with the mDNS bits of RFC 6762): a bounds-checked reader
// and a compressing writer. Names are kept as label lists, so that dots and backslashes in
// instance names ("Cam 1.2 (2)") never need escaping inside the engine.
#ifndef LANPEEK_DNSWIRE_H
#define LANPEEK_DNSWIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dnswire {

using Name = std::vector<std::string>;

enum Type : uint16_t {
  kA = 1,
  kCname = 5,
  kSoa = 6,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kOpt = 41,
  kNsec = 47,
  kAny = 255,
};
constexpr uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast reply (QU); of a record's class, it
// tells caches to flush older records of the same name and type.
constexpr uint16_t kUnicastBit = 0x8000;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagAuthoritative = 0x0400;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kRcodeMask = 0x000F;
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool unicast = false;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool cache_flush = false;
  uint32_t ttl = 0;
  // PTR, CNAME, SRV: the target; NSEC: the next domain name; SOA: the primary server.
  Name target;
  Name mailbox;                                 // SOA: the responsible mailbox
  uint16_t priority = 0, weight = 0, port = 0;  // SRV, port in host order
  // A, AAAA: the address bytes; TXT and unknown types: the rdata as it came; SOA: its five
  // 32-bit counters as they came (serial, refresh, retry, expire, minimum).
  std::string data;
  // NSEC: the types present (for names of ours, so only the first window).
  std::vector<uint16_t> types;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  unsigned skipped = 0;  // records left out for rdata that does not match their type
  bool response() const { return (flags & kFlagResponse) != 0; }
  unsigned rcode() const { return flags & kRcodeMask; }
};

enum class ParseError {
  none,
  truncated,      // a field runs past the end of the packet or its record
  bad_label,      // a label type other than plain or pointer, or an empty packet name
  name_too_long,  // more than 255 octets in wire form
  bad_pointer,    // a compression pointer that does not point backwards
  bad_rdata,      // rdata that does not match its type (that record is skipped, not the message)
};

// Parses a whole message. Records of unknown types are kept with their raw rdata; records whose
// rdata does not match their type are left out and counted in skipped. Any error in the
// message's structure fails the whole message.
ParseError parse(const uint8_t *data, size_t size, Message *out);

// The SOA's MINIMUM field (RFC 2308: the cap on negative caching), 0 for a record without one.
uint32_t soa_minimum(const Record &soa);
// True when TXT rdata is a non-empty run of length-prefixed strings that ends with its rdata.
bool txt_well_formed(const std::string &rdata);

// Lower-cased, length-prefixed labels: equal for names that DNS compares as equal.
std::string name_key(const Name &name);
bool name_equal(const Name &a, const Name &b);

// Names as text come in two forms:
//   kDnsSd      as dns_sd.h hands full names out and takes them in: only '.' and '\' escaped
//               ("\." "\\"); on input "\DDD" is honoured too and any other "\X" is X.
//   kMasterFile RFC 1035's master-file form, as resolvers print names: also "\DDD" for bytes
//               outside printable ASCII and "\X" for the file's specials; on input a backslash
//               must start "\DDD" or "\X", and "" or "." is the root (no labels).
enum class TextForm { kDnsSd, kMasterFile };
// "label.label." (kDnsSd; "." for the root) or "label.label" without the trailing dot
// (kMasterFile; "" for the root).
std::string name_text(const Name &name, TextForm form = TextForm::kDnsSd);
// One label, escaped as name_text escapes it.
std::string label_text(const std::string &label, TextForm form);
// Parses the dotted form (trailing dot optional). False for a bad escape, empty labels, labels
// over 63 octets or names over 255, and in kDnsSd form for the root.
bool name_from_text(const std::string &text, Name *out, TextForm form = TextForm::kDnsSd);
// Wire length of a name without compression.
size_t name_wire_size(const Name &name);
// True when the name's labels are valid for the wire (1..63 octets, 255 in all).
bool name_valid(const Name &name);

// Builds one message of at most max_size bytes. Every add either fits completely or leaves the
// message as it was and returns false, so that callers can split known answers over packets.
class Writer {
 public:
  explicit Writer(size_t max_size = 1460);
  void set_id(uint16_t id) { id_ = id; }
  void set_flags(uint16_t flags) { flags_ = flags; }
  uint16_t flags() const { return flags_; }
  bool add_question(const Question &q);
  bool add_answer(const Record &r) { return add_record(r, 0); }
  bool add_authority(const Record &r) { return add_record(r, 1); }
  bool add_additional(const Record &r) { return add_record(r, 2); }
  size_t question_count() const { return counts_[0]; }
  size_t record_count() const { return counts_[1] + counts_[2] + counts_[3]; }
  bool empty() const { return question_count() == 0 && record_count() == 0; }
  // The finished packet (the header written with the counts so far).
  const std::vector<uint8_t> &finish();

 private:
  bool add_record(const Record &r, int section);
  void put_name(const Name &name);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void rollback(size_t size);

  size_t max_;
  uint16_t id_ = 0, flags_ = 0;
  unsigned counts_[4] = {0, 0, 0, 0};
  int last_section_ = 0;
  std::vector<uint8_t> buf_;
  // Offsets of name suffixes written so far, by the suffix's wire bytes (case kept).
  std::unordered_map<std::string, uint16_t> offsets_;
  std::vector<std::string> added_keys_;  // since the current add began, for rollback
};

}  // namespace dnswire

#endif
