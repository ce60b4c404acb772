// SPDX-License-Identifier: MIT
// The local socket's messages: integers big-endian, a string as a 4-byte length and its
// bytes, a name as a label count and its labels. Every reading is bounded by the frame, and
// what a message carries is checked as the dns_sd.h calls check their arguments.

#include "host_wire.h"

#include <netinet/in.h>

#include <strings.h>

#include <cstring>

#include "service_type.h"

namespace lanpeek_mdns::host_wire {
namespace {

// Turns messages into length-prefixed frames and back. Going out, encode() has Encoder write a tag
// and the fields into an Out, whose frame() puts the length in front; encode_replies() does this
// for as many frames as a batch takes. Coming in, socket bytes go to FrameReader::feed(), next()
// is then called until it returns false, and decode() reads each payload through an In. Writer and
// reader share no field table, so each field written needs its read in the same place, and the tag
// numbers are part of the protocol.
enum Tag : uint8_t {
  kHello = 1, kWelcome, kHostName, kCall, kUpdate, kCancel, kResult, kReplies
};

class Out {
 public:
  void u8(uint8_t v) { s_ += static_cast<char>(v); }
  // The comma operator fixes the order, high byte first: 5353 (0x14E9) goes out as 14 E9.
  void u16(uint16_t v) { u8(v >> 8), u8(v & 0xFF); }
  void u32(uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); }
  void str(const std::string &v) { u32(static_cast<uint32_t>(v.size())), s_ += v; }
  void name(const dnswire::Name &n) {
    u8(static_cast<uint8_t>(n.size()));
    for (const std::string &l : n) str(l);
  }
  // The length counts the payload alone. A Hello of version 2 has the payload 01 00 02 and leaves
  // as 00 00 00 03 01 00 02.
  std::string frame() const {
    Out f;
    f.u32(static_cast<uint32_t>(s_.size()));
    return f.s_ + s_;
  }
  size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

// A cursor over bytes it does not own, which must outlive it. A failed read may already have
// consumed part of a field, so the message is given up, not retried.
class In {
 public:
  In(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t *v) {
    if (n_ < 1)
      return false;
    *v = *p_++, --n_;
    return true;
  }
  bool u16(uint16_t *v) {
    uint8_t a, b;
    if (!u8(&a) || !u8(&b))
      return false;
    *v = static_cast<uint16_t>(a << 8 | b);
    return true;
  }
  bool u32(uint32_t *v) {
    uint16_t a, b;
    if (!u16(&a) || !u16(&b))
      return false;
    *v = static_cast<uint32_t>(a) << 16 | b;
    return true;
  }
  // Only 0 and 1 pass.
  bool flag(bool *v) {
    uint8_t b;
    if (!u8(&b) || b > 1)
      return false;
    *v = b == 1;
    return true;
  }
  bool str(std::string *v, size_t max = kMaxString) {
    uint32_t len;
    // The length is held against what is left before anything is copied, so a frame that claims
    // more than it carries costs no allocation.
    if (!u32(&len) || len > max || len > n_)
      return false;
    v->assign(reinterpret_cast<const char *>(p_), len);
    p_ += len, n_ -= len;
    return true;
  }
  // A name for the wire: 1..63-octet labels, 255 octets in all.
  bool name(dnswire::Name *v) {
    uint8_t count;
    // 127 one-octet labels take 254 octets with their lengths, and the root's zero octet makes
    // 255.
    if (!u8(&count) || count > 127)
      return false;
    v->resize(count);
    for (std::string &l : *v) {
      if (!str(&l, dnswire::kMaxLabel))
        return false;
    }
    return dnswire::name_valid(*v);
  }
  bool done() const { return n_ == 0; }

 private:
  const uint8_t *p_;
  size_t n_;
};

bool label_ok(const std::string &l, bool may_be_empty) {
  return (may_be_empty || !l.empty()) && l.size() <= dnswire::kMaxLabel;
}

// "_NAME._tcp.local", as a browse and a registration have it.
bool type_ok(const dnswire::Name &t) {
  // The label count is tested first, as the indexing after it relies on three labels.
  return t.size() == 3 && strcasecmp(t[2].c_str(), "local") == 0 &&
         dnswire::service_type_problem(t[0] + "." + t[1]) == nullptr;
}

// The field order here is the one get_reply() reads.
void put_reply(Out &o, const Reply &r) {
  o.u32(r.flags);
  o.u32(r.interface);
  o.u32(static_cast<uint32_t>(r.error));
  o.str(r.name);
  o.str(r.type);
  o.str(r.domain);
  o.u16(r.port);
  o.str(r.txt);
  o.u16(r.address.sin6_family);
  // The structure goes as it lies in memory, which serves because both ends run on one host.
  o.str(std::string(reinterpret_cast<const char *>(&r.address), sizeof r.address));
  o.u32(r.ttl);
  o.u32(static_cast<uint32_t>(r.removal));
}

bool get_reply(In &in, Reply *r) {
  uint32_t error, removal;
  uint16_t family;
  std::string address;
  // Names as dns_sd.h hands them out: escaped text of at most 255 wire octets.
  constexpr size_t kText = 4 * dnswire::kMaxNameWire + 1;
  // An escaped octet takes up to four characters, such as \007, hence the factor of four in kText.
  // The address must have exactly the structure's size, or the memcpy below would read past it.
  if (!in.u32(&r->flags) || !in.u32(&r->interface) || !in.u32(&error) || !in.str(&r->name, kText) ||
      !in.str(&r->type, kText) || !in.str(&r->domain, kText) || !in.u16(&r->port) ||
      !in.str(&r->txt) || !in.u16(&family) || !in.str(&address, sizeof r->address) ||
      address.size() != sizeof r->address || !in.u32(&r->ttl) || !in.u32(&removal) ||
      removal > 255) {
    return false;
  }
  if (family != 0 && family != AF_INET && family != AF_INET6)
    return false;
  memcpy(&r->address, address.data(), sizeof r->address);
  // The family travels twice, on its own and inside the structure. The two must agree, so the
  // family checked above is the one later code finds in the address.
  if (r->address.sin6_family != family)
    return false;
  r->error = static_cast<DNSServiceErrorType>(error);
  r->removal = static_cast<int>(removal);
  return true;
}

// One overload for each alternative of Message: std::visit does not compile if a new message lacks
// one.
struct Encoder {
  Out &o;
  void operator()(const Hello &m) { o.u8(kHello), o.u16(m.version); }
  void operator()(const Welcome &m) {
    o.u8(kWelcome), o.u16(m.version), o.u8(m.accepted), o.str(m.host_label);
  }
  void operator()(const HostName &m) { o.u8(kHostName), o.str(m.label); }
  void operator()(const Call &m) {
    o.u8(kCall), o.u32(m.seq), o.u32(m.id), o.u8(static_cast<uint8_t>(m.kind));
    o.u32(m.interface), o.u32(m.flags), o.u32(m.protocols), o.u16(m.port), o.u8(m.held);
    o.name(m.name), o.name(m.type), o.name(m.host), o.str(m.label), o.str(m.txt);
    o.u8(static_cast<uint8_t>(m.subtypes.size()));
    for (const std::string &s : m.subtypes) o.str(s);
  }
  void operator()(const Update &m) { o.u8(kUpdate), o.u32(m.seq), o.u32(m.id), o.str(m.txt); }
  void operator()(const Cancel &m) { o.u8(kCancel), o.u32(m.id); }
  void operator()(const Result &m) {
    o.u8(kResult), o.u32(m.seq), o.u32(static_cast<uint32_t>(m.error));
  }
  void operator()(const Replies &m) {
    o.u8(kReplies), o.u32(m.id), o.u32(static_cast<uint32_t>(m.replies.size()));
    for (const Reply &r : m.replies) put_reply(o, r);
  }
};

bool get_call(In &in, Call *c) {
  uint8_t kind, held, subtypes;
  // The kind is bounded before it is cast to RefKind, and the subtype count before the vector is
  // sized by it.
  if (!in.u32(&c->seq) || !in.u32(&c->id) || !in.u8(&kind) || kind > 3 ||
      !in.u32(&c->interface) || !in.u32(&c->flags) || !in.u32(&c->protocols) ||
      !in.u16(&c->port) || !in.u8(&held) || held > 1 || !in.name(&c->name) ||
      !in.name(&c->type) || !in.name(&c->host) || !in.str(&c->label, dnswire::kMaxLabel) ||
      !in.str(&c->txt) || !in.u8(&subtypes) || subtypes > kMaxSubtypes) {
    return false;
  }
  c->kind = static_cast<RefKind>(kind);
  c->held = held == 1;
  c->subtypes.resize(subtypes);
  for (std::string &s : c->subtypes) {
    if (!in.str(&s, dnswire::kMaxLabel) || !label_ok(s, false))
      return false;
  }
  // Only the two lowest protocol bits may be set: 3 passes, 4 does not.
  if ((c->protocols & ~3u) != 0 || !dnswire::txt_items_fit(
                                       reinterpret_cast<const uint8_t *>(c->txt.data()),
                                       c->txt.size())) {
    return false;
  }
  for (const std::string &s : c->subtypes) {
    if (dnswire::subtype_problem(s) != nullptr)
      return false;
  }
  // What each kind needs, as its dns_sd.h call would have made it.
  switch (c->kind) {
    case RefKind::browse:
      // Three labels are a plain type, as _http._tcp.local; five are a subtype of one, as
      // _printer._sub._http._tcp.local.
      return type_ok(c->type) && (c->name.size() == 3 || c->name.size() == 5);
    case RefKind::resolve:
    case RefKind::address:
      return !c->name.empty();
    case RefKind::registration:
      return type_ok(c->type);
  }
  return false;
}

// Each case fills a local message and assigns it only once its fields have passed. Messages of
// both directions decode here; whether the sender may send one is for the caller, as
// owner_handle() does.
bool decode_body(In &in, uint8_t tag, Message *out) {
  switch (tag) {
    case kHello: {
      Hello m;
      if (!in.u16(&m.version))
        return false;
      *out = m;
      return true;
    }
    case kWelcome: {
      Welcome m;
      if (!in.u16(&m.version) || !in.flag(&m.accepted) ||
          !in.str(&m.host_label, dnswire::kMaxLabel))
        return false;
      *out = std::move(m);
      return true;
    }
    case kHostName: {
      HostName m;
      if (!in.str(&m.label, dnswire::kMaxLabel))
        return false;
      *out = std::move(m);
      return true;
    }
    case kCall: {
      Call m;
      if (!get_call(in, &m))
        return false;
      *out = std::move(m);
      return true;
    }
    case kUpdate: {
      Update m;
      if (!in.u32(&m.seq) || !in.u32(&m.id) || !in.str(&m.txt) ||
          !dnswire::txt_items_fit(reinterpret_cast<const uint8_t *>(m.txt.data()), m.txt.size()))
        return false;
      *out = std::move(m);
      return true;
    }
    case kCancel: {
      Cancel m;
      if (!in.u32(&m.id))
        return false;
      *out = m;
      return true;
    }
    case kResult: {
      Result m;
      uint32_t error;
      if (!in.u32(&m.seq) || !in.u32(&error))
        return false;
      // Errors are negative and cross as their unsigned bit pattern: -65537 travels as FF FE FF FF
      // and is turned back here.
      m.error = static_cast<int32_t>(error);
      *out = m;
      return true;
    }
    case kReplies: {
      Replies m;
      uint32_t count;
      // An empty batch is malformed, and encode_replies() makes none. The upper bound limits the
      // resize below, which happens before any reply is read.
      if (!in.u32(&m.id) || !in.u32(&count) || count == 0 || count > kMaxRepliesPerFrame)
        return false;
      m.replies.resize(count);
      for (Reply &r : m.replies) {
        if (!get_reply(in, &r))
          return false;
      }
      *out = std::move(m);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string encode(const Message &m) {
  Out o;
  std::visit(Encoder{o}, m);
  return o.frame();
}

std::vector<std::string> encode_replies(uint32_t id, const std::vector<Reply> &replies) {
  std::vector<std::string> frames;
  size_t i = 0;
  while (i < replies.size()) {
    const size_t first = i;
    // Must match what Encoder writes ahead of the replies. The frame's own length is left out,
    // since kMaxFrame bounds the payload only.
    size_t size = 1 + 4 + 4;  // tag, id, count
    for (; i < replies.size() && i - first < kMaxRepliesPerFrame; ++i) {
      Out one;
      put_reply(one, replies[i]);
      // With a 28-byte address and empty strings a reply takes 72 bytes, so 1,820 fit (9 + 131,040
      // = 131,049) and the next would pass 131,072. It then opens the following frame.
      if (size + one.size() > kMaxFrame)
        break;
      size += one.size();
    }
    if (i == first) {  // a reply too big for a frame of its own cannot be told: skipped
      // Without this step the loop would meet the same reply forever.
      ++i;
      continue;
    }
    frames.push_back(encode(Replies{
        id, std::vector<Reply>(replies.begin() + static_cast<std::ptrdiff_t>(first),
                               replies.begin() + static_cast<std::ptrdiff_t>(i))}));
  }
  return frames;
}

bool decode(const uint8_t *data, size_t size, Message *out) {
  In in(data, size);
  uint8_t tag;
  // Bytes left after the last field make the payload malformed. In that case *out has already been
  // set, so it counts only when this returns true.
  return in.u8(&tag) && decode_body(in, tag, out) && in.done();
}

bool FrameReader::feed(const uint8_t *data, size_t size) {
  // A bad length is final: where the next frame starts can no longer be known.
  if (bad_)
    return false;
  // With everything read, the buffer starts afresh at no cost.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char *>(data), size);
  // The length of the frame that is due must be sane before anything more is kept.
  if (buf_.size() - pos_ >= 4) {
    const auto *p = reinterpret_cast<const uint8_t *>(buf_.data() + pos_);
    // The first byte is widened before the shift, as a value of 128 or more would not fit a signed
    // int. 00 00 01 00 gives 256.
    const uint32_t len = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (len == 0 || len > kMaxFrame)
      bad_ = true;
  }
  return !bad_;
}

// False means either that more bytes are needed or that the stream is bad; the next feed() tells
// which, by failing in the second case.
bool FrameReader::next(std::string *payload) {
  if (bad_ || buf_.size() - pos_ < 4)
    return false;
  const auto *p = reinterpret_cast<const uint8_t *>(buf_.data() + pos_);
  const uint32_t len = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  // feed() looks only at the frame due at that moment. The length of one queued behind it is first
  // checked here.
  if (len == 0 || len > kMaxFrame) {
    bad_ = true;
    return false;
  }
  // Nothing is consumed until the whole payload is there, so a frame may arrive in pieces of any
  // size.
  if (buf_.size() - pos_ - 4 < len)
    return false;
  payload->assign(buf_, pos_ + 4, len);
  pos_ += 4 + len;
  // Erasing moves the unread rest to the front, so it waits until over 128 KiB has been read
  // instead of happening at each frame.
  if (pos_ > kMaxFrame) {  // keep the buffer from growing by what was read
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

}  // namespace lanpeek_mdns::host_wire
