// SPDX-License-Identifier: MIT
// Dispatch between the network and the engine's two halves, and the checks every packet
// passes first: it parses, it comes from the link (RFC 6762 §11), a response comes from port
// 5353 (§6).

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core_internal.h"
#include "host.h"

namespace lanpeek_mdns {
namespace {

bool in_prefix(const Prefix &p, const uint8_t *addr) {
  unsigned bits = p.length;
  for (unsigned i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((p.addr[i] & mask) != (addr[i] & mask))
      return false;
  }
  return true;
}

// RFC 6762 §11: what was sent to the multicast group is from the link whatever its source
// (logical subnets that share one link, responders that leave the multicast TTL at 1): the
// group does not cross a router. A unicast packet is when its IP TTL is 255 (nobody routed
// it) or its source is in one of the receiving interface's subnets; IPv6 link-local sources
// are on-link by definition.
bool from_link(const Source &from) {
  return from.multicast || source_on_link(from);
}

uint16_t source_port(const Source &from) {
  if (from.addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(&from.addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(&from.addr)->sin6_port);
}

// Hands the replies of this engine call to their refs, one batch per ref.
// Called with core_mutex() held.
void flush() {
  Core &k = core();
  if (k.out.empty())
    return;
  std::vector<std::pair<DNSServiceRef, Reply>> out;
  out.swap(k.out);
  for (size_t i = 0; i < out.size();) {
    DNSServiceRef ref = out[i].first;
    std::deque<Reply> batch;
    for (size_t j = i; j < out.size(); ++j) {
      if (out[j].first == ref && out[j].first != nullptr) {
        batch.push_back(std::move(out[j].second));
        out[j].first = nullptr;
      }
    }
    if (ref->remote != nullptr)
      host_forward(ref, std::move(batch));
    else
      ref_push(ref, std::move(batch));
    while (i < out.size() && out[i].first == nullptr) ++i;
  }
}

}  // namespace

bool source_on_link(const Source &from) {
  if (from.ttl == 255)
    return true;
  const Interface *itf = find_interface(from.interface);
  if (itf == nullptr)
    return false;
  const uint8_t *addr;
  if (from.addr.ss_family == AF_INET) {
    addr = reinterpret_cast<const uint8_t *>(
        &reinterpret_cast<const sockaddr_in *>(&from.addr)->sin_addr);
  } else if (from.addr.ss_family == AF_INET6) {
    const auto *a6 = &reinterpret_cast<const sockaddr_in6 *>(&from.addr)->sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(a6))
      return true;
    addr = reinterpret_cast<const uint8_t *>(a6);
  } else {
    return false;
  }
  for (const Prefix &p : itf->prefixes) {
    if (p.family == from.addr.ss_family && in_prefix(p, addr))
      return true;
  }
  return false;
}

std::mutex &core_mutex() {
  static std::mutex &m = *new std::mutex;  // used by the exit handler after static destruction
  return m;
}

Core &core() {
  static Core &c = *new Core;
  return c;
}

int random_between(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(core().rng);
}

const Interface *find_interface(uint32_t index) {
  for (const Interface &itf : core().interfaces) {
    if (itf.index == index)
      return &itf;
  }
  return nullptr;
}

void emit(DNSServiceRef ref, Reply reply) {
  core().out.emplace_back(ref, std::move(reply));
}

void send_message(uint32_t interface, dnswire::Writer &w, int family, const sockaddr_storage *to) {
  Core &k = core();
  const Interface *itf = find_interface(interface);
  if (k.send == nullptr || itf == nullptr || w.empty())
    return;
  Packet p;
  p.interface = interface;
  p.data = w.finish();
  if (to != nullptr) {
    p.family = to->ss_family;
    p.multicast = false;
    p.to = *to;
    k.send(p);
    return;
  }
  for (int f : {AF_INET, AF_INET6}) {
    if (family != 0 && family != f)
      continue;
    if (std::none_of(itf->prefixes.begin(), itf->prefixes.end(),
                     [f](const Prefix &pre) { return pre.family == f; })) {
      continue;
    }
    p.family = f;
    k.send(p);
  }
}

void core_set_sender(SendFn send) {
  core().send = send;
}

void core_set_clock(ClockFn clock) {
  core().clock = clock;
}

int64_t sent_by(int64_t now) {
  const ClockFn clock = core().clock;
  return clock == nullptr ? now : std::max(now, clock());
}

void core_set_host_label(const std::string &label) {
  core().host_label = label;
}

void core_set_port_shared(bool v4, bool v6) {
  core().port_shared_v4 = v4;
  core().port_shared_v6 = v6;
}

void core_seed(uint32_t seed) {
  core().rng.seed(seed);
}

void core_set_interfaces(const std::vector<Interface> &interfaces, int64_t now) {
  Core &k = core();
  std::vector<uint32_t> gone;
  bool changed = interfaces.size() != k.interfaces.size();
  for (const Interface &old : k.interfaces) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const Interface &i) { return i.index == old.index; });
    if (it == interfaces.end()) {
      gone.push_back(old.index);
      changed = true;
    } else if (it->prefixes.size() != old.prefixes.size() ||
               !std::equal(it->prefixes.begin(), it->prefixes.end(), old.prefixes.begin(),
                           [](const Prefix &a, const Prefix &b) {
                             return a.family == b.family && a.length == b.length &&
                                    memcmp(a.addr, b.addr, sizeof a.addr) == 0;
                           })) {
      changed = true;
    }
  }
  if (!changed) {
    // A new MTU only changes how big our next packets may be.
    k.interfaces = interfaces;
    return;
  }
  const std::vector<Interface> old = std::exchange(k.interfaces, interfaces);
  querier_interfaces_changed(gone, now);
  responder_interfaces_changed(old, now);
  flush();
}

void core_receive(const uint8_t *data, size_t size, const Source &from, int64_t now) {
  if (find_interface(from.interface) == nullptr || !from_link(from))
    return;
  dnswire::Message m;
  if (dnswire::parse(data, size, &m) != dnswire::ParseError::none)
    return;
  if (m.response()) {
    if (source_port(from) != 5353)
      return;
    querier_on_response(m, from, now);
    responder_on_response(m, from, now);
  } else {
    responder_on_query(m, from, now);
    querier_on_query(m, from, now);
  }
  flush();
}

void core_tick(int64_t now) {
  querier_tick(now);
  responder_tick(now);
  flush();
}

int64_t core_next_deadline() {
  return std::min(querier_deadline(), responder_deadline());
}

bool core_add(DNSServiceRef ref, int64_t now) {
  const bool ok =
      ref->kind == RefKind::registration ? responder_add(ref, now) : querier_add(ref, now);
  ref->in_engine = ok;
  if (!ok) {
    Core &k = core();
    k.out.erase(
        std::remove_if(k.out.begin(), k.out.end(), [ref](const auto &o) { return o.first == ref; }),
        k.out.end());
  }
  flush();
  return ok;
}

void core_remove(DNSServiceRef ref, int64_t now) {
  if (!ref->in_engine)
    return;
  if (ref->kind == RefKind::registration)
    responder_remove(ref, now);
  else
    querier_remove(ref);
  ref->in_engine = false;
  // Nothing of this ref may stay queued: it is about to go.
  Core &k = core();
  k.out.erase(
      std::remove_if(k.out.begin(), k.out.end(), [ref](const auto &o) { return o.first == ref; }),
      k.out.end());
  flush();
}

void core_update_txt(DNSServiceRef ref, std::string txt, int64_t now) {
  ref->txt = std::move(txt);
  if (ref->in_engine)
    responder_txt_changed(ref, now);
  flush();
}

void core_goodbye_all() {
  responder_goodbye_all();
}

void core_goodbye_local(int64_t now) {
  responder_goodbye_local(now);
}

void core_hold_host_label(const std::string &label) {
  core().host_label = label;
  core().host_held = true;
}

std::string core_host_confirmed() {
  const Core &k = core();
  return k.host && k.host->state == EntityState::announced ? k.host->label : std::string();
}

CoreStats core_stats() {
  Core &k = core();
  return CoreStats{k.cached, k.dropped, k.queries.size(), k.services.size() + (k.host ? 1 : 0)};
}

void core_reset() {
  querier_reset();
  responder_reset();
  core().out.clear();
  core().interfaces.clear();
  core_set_port_shared(false, false);
}

}  // namespace lanpeek_mdns
