// SPDX-License-Identifier: MIT
// Every read is checked against the end of the packet, and a name against the end of the record
// it sits in: a packet from the LAN is hostile until proven otherwise.

#include "dnswire.h"
#include "service_type.h"

#include <algorithm>
#include <cstring>

namespace dnswire {
namespace {

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;

  bool need(size_t n) const { return n <= size && pos <= size - n; }
  uint16_t u16() {
    const uint16_t v = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = static_cast<uint32_t>(data[pos]) << 24 |
                       static_cast<uint32_t>(data[pos + 1]) << 16 |
                       static_cast<uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    return v;
  }
};

// Reads a name at r.pos that must end (in the packet, before any pointer) by limit. Every
// pointer must point strictly before the run of labels it ends (the name's start, or the last
// pointer's target), so that jump targets strictly decrease and any chain of them ends.
ParseError read_name(Reader &r, size_t limit, Name *out) {
  out->clear();
  size_t pos = r.pos;
  size_t run_start = r.pos;
  size_t wire = 1;  // the root label
  bool jumped = false;
  size_t end = 0;
  for (;;) {
    if (pos >= limit && !jumped)
      return ParseError::truncated;
    if (pos >= r.size)
      return ParseError::truncated;
    const uint8_t len = r.data[pos];
    if (len == 0) {
      if (!jumped)
        end = pos + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= r.size || (!jumped && pos + 1 >= limit))
        return ParseError::truncated;
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | r.data[pos + 1];
      if (target >= run_start)
        return ParseError::bad_pointer;
      if (!jumped)
        end = pos + 2;
      jumped = true;
      pos = run_start = target;
      continue;
    }
    if ((len & 0xC0) != 0)
      return ParseError::bad_label;
    if (pos + 1 + len > r.size || (!jumped && pos + 1 + len > limit))
      return ParseError::truncated;
    wire += 1 + len;
    if (wire > kMaxNameWire)
      return ParseError::name_too_long;
    out->emplace_back(reinterpret_cast<const char *>(r.data + pos + 1), len);
    pos += 1 + len;
  }
  r.pos = end;
  return ParseError::none;
}

ParseError read_rdata(Reader &r, size_t end, Record *rec) {
  const size_t len = end - r.pos;
  ParseError e = ParseError::none;
  switch (rec->type) {
    case kA:
    case kAaaa:
      if (len != (rec->type == kA ? 4u : 16u))
        return ParseError::bad_rdata;
      rec->data.assign(reinterpret_cast<const char *>(r.data + r.pos), len);
      r.pos = end;
      return ParseError::none;
    case kPtr:
    case kCname:
      e = read_name(r, end, &rec->target);
      break;
    case kSoa: {
      constexpr size_t kCounters = 20;
      e = read_name(r, end, &rec->target);
      if (e == ParseError::none)
        e = read_name(r, end, &rec->mailbox);
      if (e != ParseError::none)
        return e;
      if (end - r.pos != kCounters)
        return ParseError::bad_rdata;
      rec->data.assign(reinterpret_cast<const char *>(r.data + r.pos), kCounters);
      r.pos = end;
      return ParseError::none;
    }
    case kSrv:
      if (len < 7)
        return ParseError::bad_rdata;
      rec->priority = r.u16();
      rec->weight = r.u16();
      rec->port = r.u16();
      e = read_name(r, end, &rec->target);
      break;
    case kNsec: {
      e = read_name(r, end, &rec->target);
      if (e != ParseError::none)
        return e;
      while (r.pos < end) {
        if (end - r.pos < 2)
          return ParseError::bad_rdata;
        const uint8_t window = r.data[r.pos], blen = r.data[r.pos + 1];
        r.pos += 2;
        if (blen == 0 || blen > 32 || end - r.pos < blen)
          return ParseError::bad_rdata;
        for (unsigned i = 0; i < blen * 8u; ++i) {
          if (r.data[r.pos + i / 8] & (0x80 >> (i % 8)))
            rec->types.push_back(static_cast<uint16_t>(window << 8 | i));
        }
        r.pos += blen;
      }
      return ParseError::none;
    }
    default:
      rec->data.assign(reinterpret_cast<const char *>(r.data + r.pos), len);
      r.pos = end;
      return ParseError::none;
  }
  if (e != ParseError::none)
    return e;
  // A name that ends before its record does leaves bytes nobody accounts for.
  return r.pos == end ? ParseError::none : ParseError::bad_rdata;
}

ParseError read_record(Reader &r, Record *rec, bool *skipped) {
  if (auto e = read_name(r, r.size, &rec->name); e != ParseError::none)
    return e;
  if (!r.need(10))
    return ParseError::truncated;
  rec->type = r.u16();
  const uint16_t klass = r.u16();
  rec->ttl = r.u32();
  const uint16_t rdlen = r.u16();
  if (!r.need(rdlen))
    return ParseError::truncated;
  // OPT's class is a payload size, not a class with a flush bit.
  rec->cache_flush = rec->type != kOpt && (klass & kUnicastBit);
  rec->klass = rec->type == kOpt ? klass : klass & ~kUnicastBit;
  const size_t end = r.pos + rdlen;
  if (read_rdata(r, end, rec) != ParseError::none) {
    // The record's bounds are sound, only its content is not: the rest of the packet is
    // still worth reading (some responders write NSEC bitmaps with 16-bit fields).
    r.pos = end;
    *skipped = true;
  }
  return ParseError::none;
}

}  // namespace

ParseError parse(const uint8_t *data, size_t size, Message *out) {
  *out = Message{};
  Reader r{data, size};
  if (!r.need(12))
    return ParseError::truncated;
  out->id = r.u16();
  out->flags = r.u16();
  const unsigned qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Counts are only claims: every item is read before it is stored, so a packet claiming
  // 65535 records costs no more than its own bytes.
  for (unsigned i = 0; i < qd; ++i) {
    Question q;
    if (auto e = read_name(r, r.size, &q.name); e != ParseError::none)
      return e;
    if (!r.need(4))
      return ParseError::truncated;
    q.type = r.u16();
    const uint16_t klass = r.u16();
    q.unicast = klass & kUnicastBit;
    q.klass = klass & ~kUnicastBit;
    out->questions.push_back(std::move(q));
  }
  std::vector<Record> *sections[] = {&out->answers, &out->authorities, &out->additionals};
  const unsigned counts[] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    for (unsigned i = 0; i < counts[s]; ++i) {
      Record rec;
      bool skipped = false;
      if (auto e = read_record(r, &rec, &skipped); e != ParseError::none)
        return e;
      if (skipped)
        ++out->skipped;
      else
        sections[s]->push_back(std::move(rec));
    }
  }
  return ParseError::none;
}

std::string name_key(const Name &name) {
  std::string key;
  for (const std::string &label : name) {
    key += static_cast<char>(label.size());
    for (char c : label) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return key;
}

bool name_equal(const Name &a, const Name &b) {
  return a.size() == b.size() && name_key(a) == name_key(b);
}

uint32_t soa_minimum(const Record &soa) {
  if (soa.type != kSoa || soa.data.size() != 20)
    return 0;
  const auto *p = reinterpret_cast<const uint8_t *>(soa.data.data() + 16);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool txt_well_formed(const std::string &rdata) {
  return !rdata.empty() &&
         txt_items_fit(reinterpret_cast<const uint8_t *>(rdata.data()), rdata.size());
}

std::string label_text(const std::string &label, TextForm form) {
  std::string out;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (form == TextForm::kDnsSd || c == ' ') {
      out += ch;
    } else if (c == '"' || c == '(' || c == ')' || c == ';' || c == '@' || c == '$') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      const char esc[] = {'\\', static_cast<char>('0' + c / 100),
                          static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10)};
      out.append(esc, sizeof esc);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string name_text(const Name &name, TextForm form) {
  std::string out;
  for (const std::string &label : name) {
    if (form == TextForm::kMasterFile && !out.empty())
      out += '.';
    out += label_text(label, form);
    if (form == TextForm::kDnsSd)
      out += '.';
  }
  return out.empty() && form == TextForm::kDnsSd ? "." : out;
}

bool name_from_text(const std::string &text, Name *out, TextForm form) {
  out->clear();
  const bool strict = form == TextForm::kMasterFile;
  if (strict && (text.empty() || text == "."))
    return true;
  std::string label;
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255)
          return false;
        label += static_cast<char>(v);
        i += 3;
      } else if (strict && digit(i + 1)) {
        return false;  // "\1x": a decimal escape takes three digits
      } else {
        label += text[++i];
      }
    } else if (c == '\\' && strict) {
      return false;  // nothing left to escape
    } else if (c == '.') {
      if (label.empty())
        return false;
      out->push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  if (!label.empty())
    out->push_back(std::move(label));
  return !out->empty() && name_valid(*out);
}

size_t name_wire_size(const Name &name) {
  size_t n = 1;
  for (const std::string &label : name) n += 1 + label.size();
  return n;
}

bool name_valid(const Name &name) {
  for (const std::string &label : name) {
    if (label.empty() || label.size() > kMaxLabel)
      return false;
  }
  return name_wire_size(name) <= kMaxNameWire;
}

Writer::Writer(size_t max_size) : max_(max_size < 12 ? 12 : max_size), buf_(12, 0) {}

void Writer::put16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Writer::put32(uint32_t v) {
  put16(static_cast<uint16_t>(v >> 16));
  put16(static_cast<uint16_t>(v));
}

void Writer::put_name(const Name &name) {
  for (size_t i = 0; i < name.size(); ++i) {
    // Suffixes are matched byte for byte, not case-insensitively: a pointer to an earlier name
    // that differs only in case would rewrite this name's case, and mDNS keeps names as given.
    std::string key;
    for (size_t j = i; j < name.size(); ++j) {
      key += static_cast<char>(name[j].size());
      key += name[j];
    }
    auto it = offsets_.find(key);
    if (it != offsets_.end()) {
      put16(static_cast<uint16_t>(0xC000 | it->second));
      return;
    }
    if (buf_.size() < 0x3FFF) {
      offsets_.emplace(key, static_cast<uint16_t>(buf_.size()));
      added_keys_.push_back(std::move(key));
    }
    buf_.push_back(static_cast<uint8_t>(name[i].size()));
    buf_.insert(buf_.end(), name[i].begin(), name[i].end());
  }
  buf_.push_back(0);
}

void Writer::rollback(size_t size) {
  buf_.resize(size);
  for (const std::string &key : added_keys_) offsets_.erase(key);
  added_keys_.clear();
}

bool Writer::add_question(const Question &q) {
  if (record_count() > 0 || !name_valid(q.name))
    return false;
  const size_t start = buf_.size();
  added_keys_.clear();
  put_name(q.name);
  put16(q.type);
  put16(static_cast<uint16_t>(q.klass | (q.unicast ? kUnicastBit : 0)));
  if (buf_.size() > max_) {
    rollback(start);
    return false;
  }
  ++counts_[0];
  return true;
}

bool Writer::add_record(const Record &r, int section) {
  if (section < last_section_ || !name_valid(r.name))
    return false;
  const size_t start = buf_.size();
  added_keys_.clear();
  put_name(r.name);
  put16(r.type);
  put16(static_cast<uint16_t>(r.klass | (r.cache_flush && r.type != kOpt ? kUnicastBit : 0)));
  put32(r.ttl);
  const size_t len_at = buf_.size();
  put16(0);
  switch (r.type) {
    case kPtr:
    case kCname:
      put_name(r.target);
      break;
    case kSoa:
      put_name(r.target);
      put_name(r.mailbox);
      buf_.insert(buf_.end(), r.data.begin(), r.data.end());
      break;
    case kSrv:
      put16(r.priority);
      put16(r.weight);
      put16(r.port);
      // RFC 2782 forbids compressing the target, but mDNS (RFC 6762 §18.14) allows it, and
      // every responder we meet reads it.
      put_name(r.target);
      break;
    case kNsec: {
      put_name(r.target);
      uint8_t bitmap[32] = {};
      unsigned used = 0;
      for (uint16_t t : r.types) {
        if (t >> 8)
          continue;  // only the first window: our own names have no higher types
        bitmap[(t & 0xFF) / 8] |= static_cast<uint8_t>(0x80 >> (t % 8));
        used = std::max(used, (t & 0xFFu) / 8 + 1);
      }
      if (used > 0) {
        buf_.push_back(0);
        buf_.push_back(static_cast<uint8_t>(used));
        buf_.insert(buf_.end(), bitmap, bitmap + used);
      }
      break;
    }
    default:
      buf_.insert(buf_.end(), r.data.begin(), r.data.end());
      break;
  }
  const size_t rdlen = buf_.size() - len_at - 2;
  if (buf_.size() > max_ || rdlen > 0xFFFF) {
    rollback(start);
    return false;
  }
  buf_[len_at] = static_cast<uint8_t>(rdlen >> 8);
  buf_[len_at + 1] = static_cast<uint8_t>(rdlen);
  last_section_ = section;
  ++counts_[section + 1];
  return true;
}

const std::vector<uint8_t> &Writer::finish() {
  const uint16_t head[6] = {id_,
                            flags_,
                            static_cast<uint16_t>(counts_[0]),
                            static_cast<uint16_t>(counts_[1]),
                            static_cast<uint16_t>(counts_[2]),
                            static_cast<uint16_t>(counts_[3])};
  for (int i = 0; i < 6; ++i) {
    buf_[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    buf_[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  return buf_;
}

}  // namespace dnswire
