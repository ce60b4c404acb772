// SPDX-License-Identifier: MIT
#include "wire.h"

#include <ares.h>

#include <algorithm>
#include <cstdio>

namespace lanpeek::unicast {

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxCnameHops = 8;

uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<unsigned char> *out, uint16_t v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v & 0xff));
}

// ares_expand_name over [off, len) of buf; *used is the name's length on the wire.
bool expand(const unsigned char *buf, size_t len, size_t off, std::string *name, size_t *used) {
  if (off >= len) {
    return false;
  }
  char *s = nullptr;
  long enclen = 0;
  if (ares_expand_name(buf + off, buf, static_cast<int>(len), &s, &enclen) != ARES_SUCCESS) {
    return false;
  }
  name->assign(s);
  ares_free_string(s);
  *used = static_cast<size_t>(enclen);
  return off + *used <= len;
}

}  // namespace

bool parse_message(const unsigned char *buf, size_t len, Message *out) {
  *out = Message{};
  out->buf = buf;
  out->len = len;
  if (len < kHeaderLen || len > 65535) {
    return false;
  }
  out->truncated = (buf[2] & 0x02) != 0;
  out->rcode = buf[3] & 0x0f;
  unsigned qd = get16(buf + 4);
  unsigned counts[3] = {get16(buf + 6), get16(buf + 8), get16(buf + 10)};
  size_t off = kHeaderLen;
  std::string name;
  size_t used = 0;
  for (unsigned i = 0; i < qd; i++) {
    if (!expand(buf, len, off, &name, &used) || off + used + 4 > len) {
      return false;
    }
    off += used + 4;
  }
  const Section sections[3] = {Section::kAnswer, Section::kAuthority, Section::kAdditional};
  for (int s = 0; s < 3; s++) {
    for (unsigned i = 0; i < counts[s]; i++) {
      Record rr;
      if (!expand(buf, len, off, &rr.owner, &used) || off + used + 10 > len) {
        return false;
      }
      off += used;
      rr.section = sections[s];
      rr.type = get16(buf + off);
      rr.klass = get16(buf + off + 2);
      rr.ttl = get32(buf + off + 4);
      if (rr.ttl > 0x7fffffffu) {
        rr.ttl = 0;  // RFC 2181 §8
      }
      rr.rdlen = get16(buf + off + 8);
      rr.rdata = off + 10;
      if (rr.rdata + rr.rdlen > len) {
        return false;
      }
      off = rr.rdata + rr.rdlen;
      out->records.push_back(std::move(rr));
    }
  }
  return true;
}

bool rdata_name(const Message &m, const Record &rr, size_t off, std::string *name, size_t *used) {
  size_t n = 0;
  if (off >= rr.rdlen || !expand(m.buf, m.len, rr.rdata + off, name, &n) || off + n > rr.rdlen) {
    return false;
  }
  if (used) {
    *used = n;
  }
  return true;
}

uint32_t negative_ttl(const Message &m, uint32_t fallback) {
  for (const Record &rr : m.records) {
    if (rr.section != Section::kAuthority || rr.type != kTypeSoa) {
      continue;
    }
    std::string mname, rname;
    size_t a = 0, b = 0;
    if (!rdata_name(m, rr, 0, &mname, &a) || !rdata_name(m, rr, a, &rname, &b) ||
        a + b + 20 > rr.rdlen) {
      return fallback;
    }
    uint32_t minimum = get32(m.buf + rr.rdata + a + b + 16);
    return std::min(rr.ttl, minimum);
  }
  return fallback;
}

bool follow_cnames(const Message &m, const std::string &name, std::string *target) {
  std::string at = name;
  for (size_t hop = 0; hop <= kMaxCnameHops; hop++) {
    const Record *cname = nullptr;
    for (const Record &rr : m.records) {
      if (rr.section == Section::kAnswer && rr.type == kTypeCname && same_name(rr.owner, at)) {
        cname = &rr;
        break;
      }
    }
    if (!cname) {
      *target = at;
      return true;
    }
    if (!rdata_name(m, *cname, 0, &at)) {
      return false;
    }
  }
  return false;
}

bool name_labels(std::string_view name, std::vector<std::string> *labels) {
  labels->clear();
  std::string label;
  size_t wire = 1;
  size_t i = 0;
  auto finish = [&]() {
    if (label.empty() || label.size() > 63) {
      return false;
    }
    wire += label.size() + 1;
    labels->push_back(std::move(label));
    label.clear();
    return true;
  };
  if (name == "." || name.empty()) {
    return true;
  }
  while (i < name.size()) {
    char c = name[i];
    if (c == '.') {
      if (!finish()) {
        return false;
      }
      i++;
      if (i == name.size()) {
        return wire <= 255;  // one trailing dot
      }
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= name.size()) {
        return false;
      }
      if (name[i + 1] >= '0' && name[i + 1] <= '9') {
        if (i + 4 > name.size()) {
          return false;
        }
        unsigned v = 0;
        for (size_t k = 1; k <= 3; k++) {
          char d = name[i + k];
          if (d < '0' || d > '9') {
            return false;
          }
          v = v * 10 + static_cast<unsigned>(d - '0');
        }
        if (v > 255) {
          return false;
        }
        label.push_back(static_cast<char>(v));
        i += 4;
      } else {
        label.push_back(name[i + 1]);
        i += 2;
      }
      continue;
    }
    label.push_back(c);
    i++;
  }
  return finish() && wire <= 255;
}

std::string escape_label(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' ||
        c == '$') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c <= 0x20 || c >= 0x7f) {
      if (c == ' ') {
        out.push_back(' ');
        continue;
      }
      char esc[5];
      snprintf(esc, sizeof esc, "\\%03u", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string name_key(std::string_view name) {
  std::vector<std::string> labels;
  if (!name_labels(name, &labels)) {
    return std::string(name);  // never equal to a well-formed name's key
  }
  std::string key;
  for (std::string &l : labels) {
    for (char &c : l) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    if (!key.empty()) {
      key.push_back('.');
    }
    key += escape_label(l);
  }
  return key;
}

bool same_name(std::string_view a, std::string_view b) {
  return name_key(a) == name_key(b);
}

bool build_query(std::string_view name, uint16_t type, std::vector<unsigned char> *out) {
  std::vector<std::string> labels;
  if (!name_labels(name, &labels)) {
    return false;
  }
  out->assign({0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 1});  // RD; one question, one OPT
  for (const std::string &l : labels) {
    out->push_back(static_cast<unsigned char>(l.size()));
    out->insert(out->end(), l.begin(), l.end());
  }
  out->push_back(0);
  put16(out, type);
  put16(out, kClassIn);
  out->push_back(0);  // OPT: root owner, type 41, class = payload size, TTL 0, no options
  put16(out, kTypeOpt);
  put16(out, kEdnsPayload);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  return true;
}

bool strip_opt(std::vector<unsigned char> *query) {
  constexpr size_t kOptLen = 11;  // build_query's: root owner, no options
  if (query->size() < kHeaderLen + kOptLen || (*query)[10] != 0 || (*query)[11] != 1) {
    return false;
  }
  query->resize(query->size() - kOptLen);
  (*query)[11] = 0;
  return true;
}

bool txt_well_formed(const unsigned char *rdata, size_t len) {
  size_t off = 0;
  while (off < len) {
    off += 1 + rdata[off];
  }
  return off == len && len > 0;
}

}  // namespace lanpeek::unicast
