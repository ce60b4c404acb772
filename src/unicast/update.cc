// SPDX-License-Identifier: MIT
#include "update.h"

namespace lanpeek::unicast {

namespace {

class Builder {
 public:
  void u16(uint16_t v) {
    out_.push_back(static_cast<unsigned char>(v >> 8));
    out_.push_back(static_cast<unsigned char>(v & 0xff));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v & 0xffff));
  }
  // Uncompressed: the messages are small, and RFC 2782 wants SRV targets so.
  void name(const Name &n) { append(wire_name(n)); }
  void append(const std::string &bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void rr(const Name &owner, uint16_t type, uint16_t klass, uint32_t ttl,
          const std::string &rdata) {
    name(owner);
    u16(type);
    u16(klass);
    u32(ttl);
    u16(static_cast<uint16_t>(rdata.size()));
    append(rdata);
  }
  static std::string wire_name(const Name &n) {
    std::string out;
    for (const std::string &label : n) {
      out.push_back(static_cast<char>(label.size()));
      out += label;
    }
    out.push_back('\0');
    return out;
  }
  std::vector<unsigned char> out_;
};

std::string srv_rdata(const ServiceRecords &s) {
  std::string r;
  r.append(4, '\0');  // priority, weight
  r.push_back(static_cast<char>(s.port >> 8));
  r.push_back(static_cast<char>(s.port & 0xff));
  return r + Builder::wire_name(s.host);
}

}  // namespace

std::vector<unsigned char> build_update(const ServiceRecords &s, UpdateKind kind, uint32_t lease) {
  // Each section as its own builder, so that the header can count them.
  Builder prereq, update;
  unsigned n_prereq = 0, n_update = 0;
  const std::string srv = srv_rdata(s);
  if (kind == UpdateKind::kFresh) {
    prereq.rr(s.instance, dnswire::kAny, kClassNone, 0, "");  // name is not in use
  } else {
    prereq.rr(s.instance, kTypeSrv, kClassIn, 0, srv);  // this RRset exists, exactly so
  }
  n_prereq++;
  auto add = [&](const Name &owner, uint16_t type, uint16_t klass, uint32_t ttl,
                 const std::string &rdata) {
    update.rr(owner, type, klass, ttl, rdata);
    n_update++;
  };
  const std::string ptr = Builder::wire_name(s.instance);
  if (kind == UpdateKind::kRemove) {
    add(s.service, kTypePtr, kClassNone, 0, ptr);
    add(s.instance, dnswire::kAny, kClassAny, 0, "");
    if (s.host_records) {
      add(s.host, kTypeA, kClassAny, 0, "");
      add(s.host, kTypeAaaa, kClassAny, 0, "");
    }
  } else {
    if (kind == UpdateKind::kOurs) {
      add(s.instance, kTypeTxt, kClassAny, 0, "");
    }
    add(s.service, kTypePtr, kClassIn, s.ttl, ptr);
    add(s.instance, kTypeSrv, kClassIn, s.ttl, srv);
    add(s.instance, kTypeTxt, kClassIn, s.ttl, s.txt.empty() ? std::string(1, '\0') : s.txt);
    if (s.host_records) {
      // The address sets are replaced whole, so that an address the host lost goes with them.
      add(s.host, kTypeA, kClassAny, 0, "");
      add(s.host, kTypeAaaa, kClassAny, 0, "");
      for (const std::string &a : s.ipv4) add(s.host, kTypeA, kClassIn, s.ttl, a);
      for (const std::string &a : s.ipv6) add(s.host, kTypeAaaa, kClassIn, s.ttl, a);
    }
  }
  Builder m;
  m.u16(0);                                           // ID, drawn by the sender
  m.u16(static_cast<uint16_t>(kOpcodeUpdate << 11));  // opcode UPDATE, no flags
  m.u16(1);                                           // ZOCOUNT
  m.u16(static_cast<uint16_t>(n_prereq));
  m.u16(static_cast<uint16_t>(n_update));
  m.u16(lease != 0 ? 1 : 0);
  m.name(s.zone);
  m.u16(kTypeSoa);
  m.u16(kClassIn);
  m.out_.insert(m.out_.end(), prereq.out_.begin(), prereq.out_.end());
  m.out_.insert(m.out_.end(), update.out_.begin(), update.out_.end());
  if (lease != 0) {
    Builder opt;
    opt.u16(kEdnsUpdateLease);
    opt.u16(4);
    opt.u32(lease);
    m.rr({}, kTypeOpt, kEdnsPayload, 0, std::string(opt.out_.begin(), opt.out_.end()));
  }
  return std::move(m.out_);
}

uint32_t granted_lease(const Message &answer) {
  for (const Record &rr : answer.additionals) {
    if (rr.type != kTypeOpt) {
      continue;
    }
    const std::string &d = rr.data;
    for (size_t at = 0; at + 4 <= d.size();) {
      const unsigned code = static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]);
      const size_t len = static_cast<unsigned char>(d[at + 2]) << 8 | static_cast<unsigned char>(d[at + 3]);
      at += 4;
      if (at + len > d.size()) {
        break;
      }
      if (code == kEdnsUpdateLease && (len == 4 || len == 8)) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(d[at + i]);
        return v;
      }
      at += len;
    }
  }
  return 0;
}

const char *update_rcode_text(unsigned rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case kRcodeYxDomain:
      return "YXDOMAIN";
    case kRcodeYxRrset:
      return "YXRRSET";
    case kRcodeNxRrset:
      return "NXRRSET";
    case kRcodeNotAuth:
      return "NOTAUTH";
    case kRcodeNotZone:
      return "NOTZONE";
    default:
      return "an unknown rcode";
  }
}

}  // namespace lanpeek::unicast
