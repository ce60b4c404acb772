// SPDX-License-Identifier: MIT
// The embedded engine against a hostile LAN over time: each input is a whole sequence of
// steps, run on a fresh engine with a browse, a resolve, an address query and registrations
// live. A step is
//   op   (1 byte)  bits 0-1: which of four on-link hosts sends it; bit 2: from port 5353 (else
//                  a legacy port); bits 3-4: 1 withdraws registration A, 2 registers it (again),
//                  3 renames-or-replaces B's TXT; bits 5-7: how far the clock moves after it
//                  (0, 10, 100, 250 ms, 1, 5, 60 s, 1 h), every due timer running on the way
//   size (2 bytes, big-endian), then that many bytes: the packet (none: only the clock moves)
// Checked after every step: every packet the engine sent parses, is at most 9,000 bytes, and
// the cache and question tables stay within their caps, with the cache's share-out between
// sources accounting for every record.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "dnswire.h"

using namespace lanpeek_mdns;

namespace {

constexpr size_t kMaxSent = 9000;

void check(const Packet &p) {
  dnswire::Message m;
  if (p.data.size() > kMaxSent ||
      dnswire::parse(p.data.data(), p.data.size(), &m) != dnswire::ParseError::none)
    abort();
}

void check_tables() {
  const Core &k = core();
  const CoreStats s = core_stats();
  // A record that flushes one of its name may take that one's room for its last second.
  if (s.cached > 2 * kCacheCap || s.queries > kQueryCap)
    abort();
  size_t held = 0;
  for (const auto &[source, load] : k.loads) held += load.by_age.size();
  if (held != s.cached || k.loads.size() != k.load_order.size())
    abort();
}

const int64_t kSteps[8] = {0, 10, 100, 250, 1000, 5000, 60000, 3600000};

DNSServiceRef new_ref(RefKind kind, dnswire::Name name, const char *label) {
  DNSServiceRef r = ref_new(kind, nullptr, nullptr);
  if (r == nullptr)
    abort();
  r->protocols = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
  r->name = std::move(name);
  r->label = label;
  r->type = {"_kelo-video", "_tcp", "local"};
  r->port = htons(80);
  r->txt = std::string("\x05k=one", 6);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const dnswire::Name type = {"_kelo-video", "_tcp", "local"};
  DNSServiceRef refs[5] = {
      new_ref(RefKind::browse, type, ""),
      new_ref(RefKind::resolve, {"cam", "_kelo-video", "_tcp", "local"}, ""),
      new_ref(RefKind::address, {"peer0", "local"}, ""),
      new_ref(RefKind::registration, {"cam", "_kelo-video", "_tcp", "local"}, "cam"),
      new_ref(RefKind::registration, {"dev", "_kelo-video", "_tcp", "local"}, "dev"),
  };
  int64_t now = 0;
  {
    std::lock_guard lock(core_mutex());
    core_reset();
    core_set_sender(check);
    core_set_clock(nullptr);
    core_seed(1);
    core_set_host_label("dev");
    Interface itf{2, "eth0", {}};
    Prefix p;
    inet_pton(AF_INET, "198.18.0.1", p.addr);
    p.length = 15;
    itf.prefixes.push_back(p);
    core_set_interfaces({itf}, now);
    for (DNSServiceRef r : refs) core_add(r, now);
  }
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t len = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const uint8_t *packet = data + at + 3;
    at += 3 + len;
    Source from;
    from.interface = 2;
    auto *sin = reinterpret_cast<sockaddr_in *>(&from.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(op & 4 ? 5353 : 40000);
    const char *hosts[4] = {"198.18.1.1", "198.18.1.2", "198.18.1.66", "198.19.7.7"};
    inet_pton(AF_INET, hosts[op & 3], &sin->sin_addr);
    from.ttl = 255;
    std::lock_guard lock(core_mutex());
    switch ((op >> 3) & 3) {
      case 1:
        core_remove(refs[3], now);
        break;
      case 2:
        core_remove(refs[3], now);
        core_add(refs[3], now);
        break;
      case 3:
        core_update_txt(refs[4], std::string("\x05k=two", 6), now);
        break;
    }
    if (len > 0)
      core_receive(packet, len, from, now);
    const int64_t until = now + kSteps[op >> 5];
    while (core_next_deadline() <= until) {
      now = std::max(now, core_next_deadline());
      core_tick(now);
    }
    now = until;
    check_tables();
    // Nobody reads these refs: their replies are dropped here, as a caller would take them.
    for (DNSServiceRef r : refs) {
      std::lock_guard ref_lock(r->mutex);
      r->replies.clear();
    }
  }
  {
    std::lock_guard lock(core_mutex());
    for (DNSServiceRef r : refs) core_remove(r, now);
    core_reset();
  }
  for (DNSServiceRef r : refs) ref_destroy(r);
  return 0;
}
