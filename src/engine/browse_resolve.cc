// SPDX-License-Identifier: MIT
// A browse's resolves (at most its policy's in flight, the rest waiting their turn in its
// order, answered ones kept open as watches where it says so) and the views callers are told of.
// Guarded by engine_mutex().
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "engine/address.h"
#include "engine/browse_internal.h"
#include "engine/connection.h"
#include "engine/daemon_back.h"
#include "engine/presence.h"
#include "internal.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_engine::browsing {

// Called with engine_mutex() held. A new view of the peer as it stands, or NULL when callers should
// not see it (not resolved, filtered out, or no address of a wanted family).
PeerView *view_of(const Peer &peer) {
  if (!peer.resolved || !peer.wanted || presence_absent(peer))
    return nullptr;
  PeerFields f;
  for (const HostRecord *host : peer.hosts) {
    if (host != nullptr) {
      append_routable_first(
          host->family == AF_INET6 ? &f.ipv6 : &f.ipv4, host->addresses,
          [](const Address &a) { return a.link_local; }, [](const Address &a) { return a.text; });
    }
  }
  if (f.ipv4.empty() && f.ipv6.empty())
    return nullptr;
  f.name = peer.name;
  f.type = peer.type;
  f.domain = peer.domain;
  f.host = peer.host;
  f.port = peer.port;
  f.interface_index = peer.interface_index;
  f.txt_bytes = peer.txt_bytes;
  f.txt = peer.txt;
  return peer_view_new(std::move(f));
}

// Called with engine_mutex() held. Tells callers what changed about the peer since they last heard.
void peer_update(Peer &peer, int reason) {
  PeerView *next = view_of(peer);
  PeerView *last = peer.view;
  if (next == nullptr) {
    // A peer that moved to another host keeps its old view (old host, old addresses) until
    // the new host's addresses are known or its query ends without any: never a mix of both.
    const bool asking = std::any_of(std::begin(peer.hosts), std::end(peer.hosts),
                                    [](const HostRecord *h) { return h && h->query; });
    if (last != nullptr && peer.resolved && peer.wanted && asking && !presence_absent(peer))
      return;
  }
  Browse *browse = peer.browse;
  if (browse->options.per_interface) {
    view_advance(&peer.view, next, browse->emit, browse->sink, reason);
  } else {
    // The Peer's view is its interface's part of the instance, which callers hear about.
    view_advance(&peer.view, next, [](void *, Event, PeerView *) {}, nullptr);
    instance_update(browse, peer.name, reason);
  }
  presence_follow(peer);
}

// Called with engine_mutex() held. Ends the resolve in flight (or the wait for one) of the peer.
void resolve_end(Peer &peer) {
  Browse *browse = peer.browse;
  if (peer.resolve != nullptr) {
    request_free(g_steal_pointer(&peer.resolve));
    if (std::exchange(peer.watching, false))
      s_watches--;
    else
      browse->resolving--;
  }
  if (peer.waiting) {
    peer.waiting = false;
    const std::string key = std::to_string(peer.interface_index) + "/" + peer.name;
    waiting_entry_free(waiting_set_take(&browse->waiting, key.c_str()));
  }
}

// Called with engine_mutex() held. Ends every request and timer of the peer; its view stays.
void peer_quiesce(Peer &peer) {
  resolve_end(peer);
  host_release(peer, 0);
  host_release(peer, 1);
}

// Runs on the engine thread; takes engine_mutex().
gboolean resolve_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *peer = static_cast<Peer *>(data);
  peer->resolve->timeout = 0;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "No answer to the resolve of %s in %u s",
        lanpeek_internal::log_escape(peer->name.c_str()).c_str(),
        peer->browse->policy->resolve_timeout_seconds);
  resolve_end(*peer);
  pump_resolves(peer->browse);
  return G_SOURCE_REMOVE;
}

// Called with engine_mutex() held. Starts the resolve now, or queues the peer for a slot.
void resolve_start(Browse *browse, Peer &peer, const std::string &key) {
  if (peer.resolve != nullptr || peer.waiting)
    return;
  const BrowsePolicy &policy = *browse->policy;
  if (browse->resolving >= policy.max_in_flight) {
    peer.waiting = true;
    // In the policy's order; a bounded set drops the peer that would start last.
    if (WaitingEntry *dropped =
            waiting_set_push(&browse->waiting, key.c_str(), nullptr, nullptr, 0)) {
      auto it = browse->peers.find(dropped->name);
      if (it != browse->peers.end())
        it->second.waiting = false;
      waiting_entry_free(dropped);
    }
    return;
  }
  Request *request = request_new(request_lost, &peer, kResolveTag);
  DNSServiceRef ref = nullptr;
  // Without room for another watch, the resolve ends at its first answer anyway: one that
  // answers once costs the daemon and our client less.
  peer.resolve_once = policy.resolve_mode == ResolveMode::FirstAnswer || s_watches >= s_watch_limit;
  DNSServiceRef shared = engine_connection();
  const DNSServiceErrorType error =
      resolve_begin(&ref, peer.interface_index, peer.name.c_str(), peer.type.c_str(),
                    peer.domain.c_str(), peer.resolve_once, resolve_reply, request, shared,
                    browse->options.route);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Could not resolve %s: %d",
          lanpeek_internal::log_escape(peer.name.c_str()).c_str(), error);
    if (error == kDNSServiceErr_ServiceNotRunning)
      daemon_down(browse);
    return;
  }
  engine_watch(request, ref, shared);
  if (policy.resolve_timeout_seconds != 0)
    request->timeout = engine_timeout_add(policy.resolve_timeout_seconds, resolve_timeout, &peer);
  peer.resolve = request;
  browse->resolving++;
}

// Called with engine_mutex() held, once the first answer of the peer's resolve is complete. The
// resolve stays open as the peer's watch, which answers again as soon as its SRV or TXT record
// changes; without room for one more watch it ends, and the peer's refresh resolves again.
// A peer that the filters turn away takes no watch: the room is for peers callers see.
void resolve_settle(Peer &peer) {
  Browse *browse = peer.browse;
  if (!peer.wanted || s_watches >= s_watch_limit || peer.resolve_once) {
    resolve_end(peer);
  } else {
    engine_source_remove(&peer.resolve->timeout);
    peer.watching = true;
    s_watches++;
    browse->resolving--;
  }
  pump_resolves(browse);
}

// Called with engine_mutex() held.
void pump_resolves(Browse *browse) {
  while (!browse->down && browse->resolving < browse->policy->max_in_flight &&
         waiting_set_size(&browse->waiting) != 0) {
    WaitingEntry *next = waiting_set_take(&browse->waiting, nullptr);
    const std::string key = next->name;
    waiting_entry_free(next);
    auto it = browse->peers.find(key);
    if (it == browse->peers.end())
      continue;
    it->second.waiting = false;
    resolve_start(browse, it->second, key);
  }
}

// Called with engine_mutex() held, from the dispatch of a resolve.
void resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                   const char *, const char *host, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt, void *context) {
  auto *request = static_cast<Request *>(context);
  Peer &peer = *static_cast<Peer *>(request->owner);
  Browse *browse = peer.browse;
  if (error != kDNSServiceErr_NoError) {
    request_lost(request, error);
    return;
  }
  Resolved r = resolve_read(browse->options.filter, host, port, txt_len, txt);
  if (r.host != peer.host) {
    // The old host's addresses are not the peer's any more.
    host_release(peer, 0);
    host_release(peer, 1);
    peer.host = std::move(r.host);
  }
  peer.resolved = true;
  peer.port = r.port;
  peer.txt_bytes = std::move(r.txt_bytes);
  peer.txt = std::move(r.txt);
  peer.wanted = r.wanted;
  // Callers hear of a batch once it is complete: a port and a TXT record that change together
  // are one change.
  if (flags & kDNSServiceFlagsMoreComing)
    return;
  if (!peer.watching)
    resolve_settle(peer);
  if (peer.wanted && !peer.host.empty())
    addresses_start(browse, peer, true);
  peer_update(peer);
}

}  // namespace lanpeek_engine::browsing
