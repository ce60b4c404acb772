// SPDX-License-Identifier: MIT
// The whole embedded engine against packets from the LAN: a browse, a resolve, an address
// query and a registration are live, and every input arrives as a packet from an on-link peer
// (the first byte picks the source port, so legacy unicast is reached too, and from 0xF0 on
// withdraws the registration and registers it again first, so that its goodbyes meet the
// packets), after which the clock moves on and every due timer runs. The registration's TXT
// record is over one Ethernet packet, so that every probe, answer and goodbye of it is split
// and sends the record alone, fragmented.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "core.h"
#include "ref.h"

using namespace lanpeek_mdns;

namespace {

void ignore(const Packet &) {}

DNSServiceRef g_refs[4];

void setup() {
  std::lock_guard lock(core_mutex());
  core_set_sender(ignore);
  core_set_host_label("dev");
  Interface itf{2, "eth0", {}};
  Prefix p;
  inet_pton(AF_INET, "198.18.0.1", p.addr);
  p.length = 15;
  itf.prefixes.push_back(p);
  core_set_interfaces({itf}, 0);
  const dnswire::Name type = {"_kelo-video", "_tcp", "local"};
  int i = 0;
  for (RefKind kind :
       {RefKind::browse, RefKind::resolve, RefKind::address, RefKind::registration}) {
    DNSServiceRef r = g_refs[i++] = ref_new(kind, nullptr, nullptr);
    r->protocols = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
    r->name = kind == RefKind::browse    ? type
              : kind == RefKind::address ? dnswire::Name{"peer0", "local"}
                                         : dnswire::Name{"cam", "_kelo-video", "_tcp", "local"};
    r->label = "cam";
    r->type = type;
    r->port = htons(80);
    for (int item = 0; kind == RefKind::registration && item < 30; ++item)
      r->txt += static_cast<char>(99) + std::string(99, static_cast<char>('a' + item % 26));
    core_add(r, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  static int64_t now = 0;
  if (size == 0)
    return 0;
  Source from;
  from.interface = 2;
  auto *sin = reinterpret_cast<sockaddr_in *>(&from.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(data[0] & 1 ? 5353 : 40000);
  inet_pton(AF_INET, "198.18.1.1", &sin->sin_addr);
  from.ttl = 255;
  std::lock_guard lock(core_mutex());
  if (data[0] >= 0xF0) {
    core_remove(g_refs[3], now);
    core_add(g_refs[3], now);
  }
  core_receive(data + 1, size - 1, from, now);
  now += 1 + data[0] * 20;
  core_tick(now);
  // Nobody reads these refs: their replies are dropped here, as a caller would take them.
  for (DNSServiceRef r : g_refs) {
    std::lock_guard ref_lock(r->mutex);
    r->replies.clear();
  }
  return 0;
}
