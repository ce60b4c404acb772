// SPDX-License-Identifier: MIT
// How a full cache shares its room between the hosts of the LAN. A host that floods the link
// with services must not keep a real peer out until the flood's records expire (PTRs live 75
// minutes): each record counts for the source address that last asserted it, and a newcomer
// of a lighter source takes the oldest record of the heaviest one. The flood only ever
// displaces itself, and every other host keeps its records.

#include <arpa/inet.h>
#include <glib.h>

#include <cstring>

#include "core_internal.h"

namespace lanpeek_mdns {
namespace {

constexpr int64_t kFullLogInterval = 60000;

size_t load_of(const std::string &source) {
  auto it = core().loads.find(source);
  return it == core().loads.end() ? 0 : it->second.by_age.size();
}

// Called with core_mutex() held, around every change of a source's count.
void order_out(const std::string &source) {
  const size_t n = load_of(source);
  if (n > 0)
    core().load_order.erase({n, source});
}
void order_in(const std::string &source) {
  const size_t n = load_of(source);
  if (n > 0)
    core().load_order.insert({n, source});
  else
    core().loads.erase(source);
}

}  // namespace

std::string source_key(const Source &from) {
  std::string key(reinterpret_cast<const char *>(&from.interface), sizeof from.interface);
  key += static_cast<char>(from.addr.ss_family);
  if (from.addr.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&from.addr);
    key.append(reinterpret_cast<const char *>(&sin->sin_addr), 4);
  } else if (from.addr.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&from.addr);
    key.append(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
  }
  return key;
}

void load_add(CacheRecord *c) {
  order_out(c->source);
  core().loads[c->source].by_age.insert({c->received, c->heard, c});
  order_in(c->source);
}

void load_remove(CacheRecord *c) {
  auto it = core().loads.find(c->source);
  if (it == core().loads.end())
    return;
  order_out(c->source);
  it->second.by_age.erase({c->received, c->heard, c});
  order_in(c->source);
}

void load_renew(CacheRecord *c, const std::string &source, int64_t now) {
  load_remove(c);
  c->source = source;
  c->received = now;
  c->heard = ++core().heard;
  load_add(c);
}

CacheRecord *load_victim(const std::string &source) {
  Core &k = core();
  if (k.load_order.empty())
    return nullptr;
  const auto &[most, heaviest] = *k.load_order.rbegin();
  if (most <= load_of(source) + 1)
    return nullptr;
  return std::get<2>(*k.loads[heaviest].by_age.begin());
}

void load_note_full(bool evicted, int64_t now) {
  Core &k = core();
  ++(evicted ? k.full_evicted : k.full_dropped);
  if (now - k.full_logged < kFullLogInterval)
    return;
  k.full_logged = now;
  std::string heaviest = "?";
  if (!k.load_order.empty()) {
    const std::string &key = k.load_order.rbegin()->second;
    char text[INET6_ADDRSTRLEN] = "";
    const int family = static_cast<unsigned char>(key[sizeof(uint32_t)]);
    inet_ntop(family, key.data() + sizeof(uint32_t) + 1, text, sizeof text);
    heaviest = text;
  }
  g_log(nullptr, G_LOG_LEVEL_WARNING,
        "mDNS cache full (%zu records): %zu of the heaviest source's records (%s, %zu) gave "
        "way to other hosts' and %zu of its new ones were dropped",
        kCacheCap, k.full_evicted, heaviest.c_str(),
        k.load_order.empty() ? size_t{0} : k.load_order.rbegin()->first, k.full_dropped);
  k.full_evicted = k.full_dropped = 0;
}

void load_reset() {
  Core &k = core();
  k.loads.clear();
  k.load_order.clear();
  k.full_logged = kLongAgo;
  k.full_evicted = k.full_dropped = 0;
}

}  // namespace lanpeek_mdns
