// SPDX-License-Identifier: MIT
// The unicast engine's callbacks run on the engine thread without engine_mutex(); they take
// it, as the mDNS pipeline's callbacks do, so that views, filters and emits share one order.

#include "engine/unicast.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>

#include "engine/address.h"
#include "multi.h"
#include "resolver.h"

namespace lanpeek_engine {

namespace uc = lanpeek::unicast;

struct UnicastBrowse {
  UnicastOptions options;
  EmitFn emit = nullptr;
  void *sink = nullptr;
  uc::UnicastMulti *multi = nullptr;
  std::string error;
  // Guarded by engine_mutex(). Keyed by domain and instance; only peers callers were told of.
  std::map<std::string, PeerView *> views;
};

namespace {

// Needs no lock.
std::string peer_key(const uc::PeerView &peer) {
  return peer.domain + '\0' + peer.instance;
}

// Needs no lock. Link-local addresses after routable ones, as for mDNS peers; a link-local
// IPv6 address from a DNS server carries no scope, so it stays without one.
PeerView *view_from(const UnicastBrowse *b, const uc::PeerView &peer) {
  PeerFields f;
  char text[INET6_ADDRSTRLEN];
  if ((b->options.families & LANPEEK_FAMILY_IPV4) != 0) {
    append_routable_first(
        &f.ipv4, peer.ipv4, [](const in_addr &a) { return ipv4_is_link_local(a.s_addr); },
        [&text](const in_addr &a) {
          return std::string(inet_ntop(AF_INET, &a, text, sizeof(text)));
        });
  }
  if ((b->options.families & LANPEEK_FAMILY_IPV6) != 0) {
    append_routable_first(
        &f.ipv6, peer.ipv6, [](const in6_addr &a) { return IN6_IS_ADDR_LINKLOCAL(&a); },
        [&text](const in6_addr &a) {
          return std::string(inet_ntop(AF_INET6, &a, text, sizeof(text)));
        });
  }
  if (f.ipv4.empty() && f.ipv6.empty())
    return nullptr;
  f.txt = txt_parse(reinterpret_cast<const uint8_t *>(peer.txt.data()), peer.txt.size());
  if (!txt_passes(b->options.filter, f.txt))
    return nullptr;
  f.name = peer.instance;
  // The same form as the mDNS peers' type, which the daemon reports with its dot.
  f.type = peer.type + ".";
  f.domain = peer.domain;
  f.host = peer.host;
  f.port = peer.port;
  f.txt_bytes = peer.txt;
  return peer_view_new(std::move(f));
}

// Called with engine_mutex() held. next may be NULL (gone, filtered out, no address of a
// wanted family).
void update(UnicastBrowse *b, const std::string &key, PeerView *next) {
  auto it = b->views.try_emplace(key, nullptr).first;
  view_advance(&it->second, next, b->emit, b->sink);
  if (it->second == nullptr)
    b->views.erase(it);
}

// On the engine thread, without engine_mutex().
void on_peer(const uc::PeerView &peer, void *user) {
  auto *b = static_cast<UnicastBrowse *>(user);
  PeerView *next = view_from(b, peer);
  std::lock_guard<std::mutex> lock(engine_mutex());
  update(b, peer_key(peer), next);
}

void on_removed(const uc::PeerView &peer, void *user) {
  auto *b = static_cast<UnicastBrowse *>(user);
  std::lock_guard<std::mutex> lock(engine_mutex());
  update(b, peer_key(peer), nullptr);
}

// On the engine thread, so that the unicast engine's state is only ever touched there.
void start_here(void *data) {
  auto *b = static_cast<UnicastBrowse *>(data);
  uc::MultiConfig config;
  config.base.type = b->options.type;
  config.base.subtype = b->options.subtype;
  config.base.servers = b->options.servers;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    config.base.context = engine_context();
  }
  config.domains = b->options.domains;
  uc::BrowseCallbacks callbacks;
  callbacks.added = on_peer;
  callbacks.changed = on_peer;
  callbacks.removed = on_removed;
  callbacks.user = b;
  b->multi = uc::unicast_multi_new(config, callbacks, &b->error);
}

}  // namespace

UnicastBrowse *unicast_start(const UnicastOptions &options, EmitFn emit, void *sink,
                             std::string *error) {
  auto *b = new UnicastBrowse;
  b->options = options;
  b->emit = emit;
  b->sink = sink;
  GMainContext *context;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    context = engine_context();
  }
  uc::call_on_context(context, start_here, b);
  if (b->multi == nullptr) {
    *error = b->error;
    delete b;
    return nullptr;
  }
  return b;
}

void unicast_stop(UnicastBrowse *b) {
  if (b == nullptr)
    return;
  uc::unicast_multi_free(b->multi);
  for (auto &[key, view] : b->views) {
    peer_view_unref(view);
    (void)key;
  }
  delete b;
}

size_t unicast_unsettled(UnicastBrowse *b) {
  struct Ask {
    UnicastBrowse *b;
    size_t n;
  } ask{b, 0};
  GMainContext *context;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    context = engine_context();
  }
  uc::call_on_context(
      context,
      [](void *data) {
        auto *a = static_cast<Ask *>(data);
        a->n = uc::unicast_multi_unsettled(a->b->multi);
      },
      &ask);
  return ask.n;
}

std::vector<PeerView *> unicast_peers(UnicastBrowse *b) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::vector<PeerView *> views;
  for (auto &[key, view] : b->views) {
    views.push_back(peer_view_ref(view));
    (void)key;
  }
  return views;
}

}  // namespace lanpeek_engine
