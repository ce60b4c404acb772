// SPDX-License-Identifier: MIT
// The addresses of a browse's peers: one query per host name, family and interface shared by
// every peer that names the host, refreshed before its TTL ends and expired when it does.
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
#include "lanpeek_presence.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_engine::browsing {

namespace {

// Called with engine_mutex() held. A host record is shared only by browses of one face, so
// its first peer's browse speaks for them all.
const BrowsePolicy &host_policy(const HostRecord &host) {
  return host.peers.empty() ? s_handle_policy : *host.peers.front()->browse->policy;
}

// Called with engine_mutex() held. When a fresh address is asked for again, by the face's
// refresh mode: before its TTL ends, or at it.
guint refresh_seconds(const HostRecord &host, guint ttl_seconds) {
  if (host_policy(host).refresh_mode == RefreshMode::AtTtl)
    return ttl_seconds;
  return std::max<guint>(ttl_seconds * 4 / 5, 1);
}

}  // namespace

// Called with engine_mutex() held. Tells every peer of the host what changed.
void host_update_peers(HostRecord &host, int reason) {
  for (Peer *peer : host.peers) peer_update(*peer, reason);
}

// Called with engine_mutex() held. The peer lets go of its host record of that slot; the last peer
// to let go ends the record's query and timers.
void host_release(Peer &peer, int slot) {
  HostRecord *host = std::exchange(peer.hosts[slot], nullptr);
  if (host == nullptr)
    return;
  auto &peers = host->peers;
  peers.erase(std::remove(peers.begin(), peers.end(), &peer), peers.end());
  if (!peers.empty())
    return;
  request_free(host->query);
  engine_source_remove(&host->refresh);
  for (Address &a : host->addresses) engine_source_remove(&a.expiry);
  s_hosts.erase(host->key);
}

// Runs on the engine thread; takes engine_mutex().
gboolean address_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *request = static_cast<Request *>(data);
  auto &host = *static_cast<HostRecord *>(request->owner);
  request->timeout = 0;
  // Our client sends nothing for a host without records of the family, so the time-out is
  // how such a query ends. A peer without any address is worth a warning; an IPv4-only host
  // asked for IPv6 as well is the common case.
  if (host.addresses.empty() && !host.peers.empty()) {
    const Peer &first = *host.peers.front();
    const HostRecord *other = first.hosts[host.family == AF_INET6 ? 0 : 1];
    const bool none = other == nullptr || other->addresses.empty();
    g_log(nullptr, none ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_DEBUG,
          "No %s address for %s%s (host %s)", host.family == AF_INET6 ? "IPv6" : "IPv4",
          first.name.c_str(), host.peers.size() > 1 ? " and others" : "",
          lanpeek_internal::log_escape(host.host.c_str()).c_str());
  }
  request_free(g_steal_pointer(&host.query));
  host_update_peers(host);
  return G_SOURCE_REMOVE;
}

// Called with engine_mutex() held. Asks for the host's addresses of its family.
DNSServiceErrorType host_query_start(HostRecord &host) {
  Request *request = request_new(request_lost, &host, kAddressTag);
  request->host = host.host;
  DNSServiceRef ref = nullptr;
  DNSServiceRef shared = engine_connection();
  const DNSServiceErrorType error = address_query_begin(
      &ref, host.interface_index, host.family, host.host.c_str(), address_reply, request, shared,
      host.route);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    return error;
  }
  engine_watch(request, ref, shared);
  request->timeout =
      engine_timeout_add(host_policy(host).address_timeout_seconds, address_timeout, request);
  host.query = request;
  return error;
}

// Called with engine_mutex() held. The peer joins the record of its current host for the family.
HostRecord &host_join(Peer &peer, int family) {
  const int slot = family_slot(family);
  std::string key =
      std::to_string(family) + "/" + std::to_string(peer.interface_index) + "/" + peer.host;
  // Browses that force a side ask that side: their records are apart from the others'.
  const DNSServiceFlags route = peer.browse->options.route;
  if (route != 0)
    key += "/" + std::to_string(route);
  if (peer.hosts[slot] != nullptr && peer.hosts[slot]->key != key)
    host_release(peer, slot);
  auto [it, created] = s_hosts.try_emplace(key);
  HostRecord &host = it->second;
  if (created) {
    host.key = key;
    host.host = peer.host;
    host.interface_index = peer.interface_index;
    host.family = family;
    host.route = route;
  }
  if (peer.hosts[slot] == nullptr) {
    host.peers.push_back(&peer);
    peer.hosts[slot] = &host;
  }
  return host;
}

// Called with engine_mutex() held. The peer joins the record of its current host for the family,
// which asks the daemon unless it is asking already or has answered since its last refresh.
void address_start(Browse *browse, Peer &peer, int family) {
  const int slot = family_slot(family);
  if (family == AF_INET6 && browse->ipv6_unsupported)
    return;
  HostRecord &host = host_join(peer, family);
  if (host.query != nullptr || (host.fresh && !host.addresses.empty()))
    return;
  const DNSServiceErrorType error = host_query_start(host);
  if (error == kDNSServiceErr_NoError)
    return;
  host_release(peer, slot);
  if (error == kDNSServiceErr_Unsupported && family == AF_INET6) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "The DNS-SD client answers no IPv6 address queries");
    browse->ipv6_unsupported = true;
    return;
  }
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Could not query the address of %s: %d",
        lanpeek_internal::log_escape(peer.host.c_str()).c_str(), error);
  if (error == kDNSServiceErr_ServiceNotRunning)
    daemon_down(browse);
}

// Called with engine_mutex() held, once the host has addresses of its family. Our client answers
// nothing for a family the host has no records of: once one family has answered, the other
// gets a short grace instead of holding a daemon object for the whole time-out (an IPv4-only
// LAN would otherwise keep one open per host).
void other_family_grace(const HostRecord &host) {
  const int other_family = host.family == AF_INET6 ? AF_INET : AF_INET6;
  auto other = s_hosts.find(std::to_string(other_family) + "/" +
                            std::to_string(host.interface_index) + "/" + host.host);
  if (other != s_hosts.end() && other->second.query != nullptr &&
      other->second.query->timeout != 0 && !host.addresses.empty()) {
    Request *q = other->second.query;
    engine_source_remove(&q->timeout);
    q->timeout =
        engine_timeout_add(host_policy(host).other_family_grace_seconds, address_timeout, q);
  }
}

// Called with engine_mutex() held. The address is the host's for ttl seconds: RFC 6762 section 5.2,
// ask again at 80% of the TTL, forget at 100% (or, for a face that refreshes at the TTL, ask
// again then and keep the address until an answer replaces it).
void address_seen(HostRecord &host, const std::string &text, bool link_local, uint32_t ttl) {
  auto it = std::find_if(host.addresses.begin(), host.addresses.end(),
                         [&](const Address &a) { return a.text == text; });
  if (it == host.addresses.end()) {
    host.addresses.emplace_back();
    it = std::prev(host.addresses.end());
    it->text = text;
    it->link_local = link_local;
    it->host = &host;
  }
  const guint seconds = address_ttl_seconds(ttl);
  engine_source_remove(&it->expiry);
  if (host_policy(host).refresh_mode == RefreshMode::BeforeExpiry)
    it->expiry = engine_timeout_add(seconds, expiry_timeout, &*it);
  it->expires_at = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  engine_source_remove(&host.refresh);
  host.refresh = engine_timeout_add(refresh_seconds(host, seconds), refresh_timeout, &host);
}

// Called with engine_mutex() held, inside the callback of a resolve. A routable IPv4 address that
// came with the answer lets callers hear of the peer at once; the query still asks, since a
// host may have more addresses than the one its resolve picked. A link-local one (or none) is
// left to the query, which finds every address and puts routable ones first.
bool address_from_resolve(Peer &peer) {
  struct in_addr resolved;
  uint32_t ttl = 0;
  if (!resolver_routable_ipv4(&resolved, &ttl))
    return false;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &resolved, text, sizeof(text));
  HostRecord &host = host_join(peer, AF_INET);
  address_seen(host, text, false, ttl);
  return true;
}

// Called with engine_mutex() held. from_resolve: inside the callback of the peer's resolve.
void addresses_start(Browse *browse, Peer &peer, bool from_resolve) {
  const bool given = from_resolve && family_wanted(browse, AF_INET) && address_from_resolve(peer);
  if (family_wanted(browse, AF_INET))
    address_start(browse, peer, AF_INET);
  if (family_wanted(browse, AF_INET6))
    address_start(browse, peer, AF_INET6);
  if (given && peer.hosts[family_slot(AF_INET)] != nullptr)  // not if the daemon went away
    other_family_grace(*peer.hosts[family_slot(AF_INET)]);
}

// Runs on the engine thread; takes engine_mutex(). The host's records are about to expire: its
// peers resolve again, and the first answer asks for the addresses again.
gboolean refresh_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *host = static_cast<HostRecord *>(data);
  host->refresh = 0;
  host->fresh = false;
  // A new resolve also catches a changed TXT record, port or host that a peer's watch missed:
  // avahi-daemon keeps a record that changes within a second of its last announcement beside
  // the old one, and its open resolver goes on reporting the old one. The new resolve takes
  // the watch's place. The copy: a resolve that fails at once may take the daemon down, and
  // every peer with it.
  const std::vector<Peer *> peers = host->peers;
  for (Peer *peer : peers) {
    if (peer->browse->down)
      continue;
    if (peer->watching)
      resolve_end(*peer);
    resolve_start(peer->browse, *peer, std::to_string(peer->interface_index) + "/" + peer->name);
  }
  return G_SOURCE_REMOVE;
}

// Runs on the engine thread; takes engine_mutex(). An address not confirmed within its TTL is gone.
gboolean expiry_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *address = static_cast<Address *>(data);
  HostRecord *host = address->host;
  auto &all = host->addresses;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (&*it == address) {
      it->expiry = 0;
      all.erase(it);
      break;
    }
  }
  host_update_peers(*host, LANPEEK_REMOVED_EXPIRED);
  return G_SOURCE_REMOVE;
}

// Needs no lock. The text of an address of the wanted family, with the scope of an IPv6
// link-local one; false for anything else.
bool address_text(const struct sockaddr *sa, int family, uint32_t interface_index,
                  std::string *text, bool *link_local) {
  char buffer[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
  if (sa == nullptr || sa->sa_family != family)
    return false;
  struct in_addr in;
  if (sockaddr_ipv4(sa, &in.s_addr)) {
    inet_ntop(AF_INET, &in, buffer, sizeof(buffer));
    *link_local = ipv4_is_link_local(in.s_addr);
    *text = buffer;
    return true;
  }
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof(buffer));
  *text = buffer;
  *link_local = IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
  if (*link_local) {
    const uint32_t scope = in6->sin6_scope_id != 0 ? in6->sin6_scope_id : interface_index;
    char name[IF_NAMESIZE];
    if (scope != 0 && if_indextoname(scope, name) != nullptr) {
      *text += "%";
      *text += name;
    } else if (scope != 0) {
      *text += "%" + std::to_string(scope);
    }
  }
  return true;
}

// Called with engine_mutex() held, from the dispatch of an address query.
void address_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char *, const struct sockaddr *address,
                   uint32_t ttl, void *context) {
  auto *request = static_cast<Request *>(context);
  HostRecord &host = *static_cast<HostRecord *>(request->owner);
  if (error != kDNSServiceErr_NoError) {
    request_lost(request, error);
    return;
  }
  std::string text;
  bool link_local = false;
  if (address_text(address, host.family, interface_index, &text, &link_local)) {
    if (flags & kDNSServiceFlagsAdd) {
      address_seen(host, text, link_local, ttl);
    } else if (auto it = std::find_if(host.addresses.begin(), host.addresses.end(),
                                      [&](const Address &a) { return a.text == text; });
               it != host.addresses.end()) {
      engine_source_remove(&it->expiry);
      host.addresses.erase(it);
      host.gone_reason = removal_reason(interface_index);
    }
  } else {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Unexpected address family %d for %s",
          address ? address->sa_family : AF_UNSPEC,
          lanpeek_internal::log_escape(host.host.c_str()).c_str());
  }
  // Callers hear of a batch once it is complete.
  if (flags & kDNSServiceFlagsMoreComing)
    return;
  request_free(g_steal_pointer(&host.query));
  host.fresh = true;
  other_family_grace(host);
  host_update_peers(host, std::exchange(host.gone_reason, 0));
}

}  // namespace lanpeek_engine::browsing
