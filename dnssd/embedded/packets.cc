// SPDX-License-Identifier: MIT
// Packet sizes, the splitting of a message's records over packets, and the check that a
// registration's TXT record can go out at all.

#include "packets.h"

#include <glib.h>

#include <algorithm>

#include "core_internal.h"
#include "own_records.h"

namespace lanpeek_mdns {
namespace {

// An interface that reports no MTU is taken for Ethernet; one that reports less than every
// IPv4 host must reassemble is taken at that: a question and any record of ours but a long
// TXT record still fit in one packet of it.
constexpr unsigned kDefaultMtu = 1500;
constexpr unsigned kMinMtu = 576;

size_t payload(unsigned mtu, int family) {
  const size_t headers = family == AF_INET6 ? 40 + 8 : 20 + 8;
  return std::min(static_cast<size_t>(mtu) - headers, kMaxMessage);
}

bool write(dnswire::Writer &w, const dnswire::Record &r, PacketSplitter::Section section) {
  switch (section) {
    case PacketSplitter::answer:
      return w.add_answer(r);
    case PacketSplitter::authority:
      return w.add_authority(r);
    default:
      return w.add_additional(r);
  }
}

}  // namespace

size_t mtu_message_size(uint32_t interface, int family) {
  const Interface *itf = find_interface(interface);
  unsigned mtu = itf != nullptr && itf->mtu != 0 ? itf->mtu : kDefaultMtu;
  mtu = std::max(mtu, kMinMtu);
  if (family != 0)
    return payload(mtu, family);
  // One message for every family: it must fit the smallest room.
  bool v6 = itf == nullptr;
  if (itf != nullptr) {
    for (const Prefix &p : itf->prefixes) v6 = v6 || p.family == AF_INET6;
  }
  return payload(mtu, v6 ? AF_INET6 : AF_INET);
}

PacketSplitter::PacketSplitter(uint32_t interface, int family, const sockaddr_storage *to,
                               Begin begin)
    : interface_(interface),
      family_(to != nullptr ? to->ss_family : family),
      to_(to),
      begin_(std::move(begin)),
      limit_(mtu_message_size(interface, family_)),
      w_(limit_) {
  start();
}

PacketSplitter::~PacketSplitter() = default;

void PacketSplitter::start() {
  w_ = dnswire::Writer(limit_);
  if (begin_)
    begin_(w_);
}

void PacketSplitter::send(dnswire::Writer &w) {
  send_message(interface_, w, to_ != nullptr ? 0 : family_, to_);
  ++packets_;
}

bool PacketSplitter::add(const dnswire::Record &r, Section section) {
  if (write(w_, r, section))
    return true;
  if (w_.record_count() > 0) {
    // A fresh packet of the MTU may take it where the one under way had no room left.
    dnswire::Writer fresh(limit_);
    if (begin_)
      begin_(fresh);
    if (write(fresh, r, section)) {
      send(w_);
      w_ = std::move(fresh);
      return true;
    }
  }
  // Too big for any unfragmented packet: alone, fragmented. The packet under way stays open
  // for the records that follow.
  dnswire::Writer alone(kMaxMessage);
  if (begin_)
    begin_(alone);
  if (!write(alone, r, section))
    return false;
  send(alone);
  return true;
}

bool PacketSplitter::add_if_room(const dnswire::Record &r, Section section) {
  return write(w_, r, section);
}

void PacketSplitter::finish() {
  if (w_.record_count() > 0)
    send(w_);
  start();
}

bool record_sendable(const dnswire::Record &r) {
  dnswire::Writer probe(kMaxMessage);
  dnswire::Writer response(kMaxMessage);
  return probe.add_question(dnswire::Question{r.name, dnswire::kAny, dnswire::kClassIn, true}) &&
         probe.add_authority(r) && response.add_answer(r);
}

namespace {

std::string shown_name(const dnswire::Name &name) {
  std::string shown = dnswire::name_text(name);
  for (char &c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  }
  return shown;
}

}  // namespace

void log_waiting_for_address(const dnswire::Name &name) {
  g_log(nullptr, G_LOG_LEVEL_INFO,
        "mDNS: no address on the interfaces of %s yet: it is probed once there is one",
        shown_name(name).c_str());
}

void log_too_big(const dnswire::Name &name, const std::string &txt) {
  const std::string shown = shown_name(name);
  g_log(nullptr, G_LOG_LEVEL_WARNING,
        "mDNS: the %zu-byte TXT record of %s does not fit a packet of 9000 bytes, the most "
        "multicast DNS allows: not registered",
        txt.size(), shown.c_str());
}

bool core_txt_fits(DNSServiceRef ref, const std::string &txt) {
  dnswire::Name name;
  if (ref->entity != nullptr) {
    name = ref->entity->name;
  } else {
    name = {ref->label.empty() ? core().host_label : ref->label};
    name.insert(name.end(), ref->type.begin(), ref->type.end());
  }
  // As own_records.cc writes it: an empty TXT record is one empty string.
  dnswire::Record r = own_record(name, dnswire::kTxt, kServiceTtl, true);
  r.data = txt.empty() ? std::string(1, '\0') : txt;
  if (record_sendable(r))
    return true;
  log_too_big(name, txt);
  return false;
}

}  // namespace lanpeek_mdns
