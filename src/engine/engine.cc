// SPDX-License-Identifier: MIT
// The engine thread, the request registry and the browse pipeline. Every record here is
// guarded by engine_mutex(); sources on the engine context are only removed with it held, so a
// callback that finds its own source destroyed knows that its records are gone.

#include "engine/engine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <utility>

#include "engine/address.h"
#include "engine/connection.h"
#include "engine/daemon_back.h"
#include "internal.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_engine {

namespace {

std::mutex s_lifecycle;
// Guarded by s_lifecycle; read under engine_mutex() by engine callbacks, which only run while set.
unsigned s_users;
GMainContext *s_context;
GMainLoop *s_loop;
GThread *s_thread;

}  // namespace

// ---- the engine thread

void engine_acquire() {
  std::lock_guard<std::mutex> lifecycle(s_lifecycle);
  if (s_users++ > 0)
    return;
  std::lock_guard<std::mutex> lock(engine_mutex());
  s_context = g_main_context_new();
  s_loop = g_main_loop_new(s_context, FALSE);
  daemon_back_watch(s_context);
  s_thread = new_main_loop_thread(s_loop, "LANPEEK");
}

void engine_release() {
  std::lock_guard<std::mutex> lifecycle(s_lifecycle);
  LANPEEK_ASSERT(s_users > 0);
  if (--s_users > 0)
    return;
  GMainContext *context;
  GMainLoop *loop;
  GThread *thread;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    context = g_steal_pointer(&s_context);
    loop = g_steal_pointer(&s_loop);
    thread = g_steal_pointer(&s_thread);
  }
  // Joined without engine_mutex(): a callback may be waiting for it, and finds its source
  // destroyed.
  stop_main_loop_thread(loop, thread);
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    shared_connection_close();
  }
  daemon_back_unwatch();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

std::mutex &engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

GMainContext *engine_context() {
  return s_context;
}

guint engine_timeout_add(guint seconds, GSourceFunc fn, gpointer data) {
  return g_timeout_add_seconds_to_context(s_context, seconds, fn, data);
}

void engine_source_remove(guint *id) {
  source_remove(s_context, id);
}

bool engine_source_is_stale() {
  return source_is_stale();
}

namespace {

// Runs on the engine thread; takes engine_mutex().
gboolean engine_retry_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *retry = static_cast<EngineRetry *>(data);
  retry->source = 0;
  retry->again(retry->data);
  return G_SOURCE_REMOVE;
}

}  // namespace

guint engine_retry_arm(EngineRetry *retry) {
  return retry_arm(s_context, &retry->source, &retry->backoff, 1, kRetryMaxSeconds,
                   engine_retry_timeout, retry);
}

void engine_retry_cut_short(EngineRetry *retry) {
  if (retry_cut_short(s_context, &retry->source))
    retry->again(retry->data);
}

// ---- requests

namespace {

// Runs on the engine thread; takes engine_mutex() and holds it while the reply handlers run.
gboolean request_dispatch(GIOChannel *, GIOCondition condition, gpointer data) {
  auto *request = static_cast<Request *>(data);
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  const Activity activity = request_process(request->ref, condition, &error);
  if (activity == Activity::Broken) {
    request->watch = 0;  // returning REMOVE below ends the watch
    request->lost(request, kDNSServiceErr_ServiceNotRunning);
    return G_SOURCE_REMOVE;
  }
  // The handler may have freed the request (and removed this watch).
  if (activity == Activity::Replied)
    return engine_source_is_stale() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD request failed: %d", error);
  g_source_remove_from_context(s_context, request->watch);
  request->watch = 0;
  request->lost(request, error);
  return G_SOURCE_REMOVE;
}

}  // namespace

Request *request_new(RequestLost lost, void *owner, int tag) {
  auto *request = new Request;
  request->lost = lost;
  request->owner = owner;
  request->tag = tag;
  return request;
}

void request_watch(Request *request, DNSServiceRef ref) {
  request_watch_with(request, s_context, ref, request_dispatch, request);
}

void request_free(Request *request) {
  if (request == nullptr)
    return;
  request_close(request);
  delete request;
}

namespace {

// ---- browses

enum Tag { kBrowseTag = 1, kResolveTag, kAddressTag };

void connection_broken();

// Called with engine_mutex() held. The connection that browses, resolves and address queries reply
// through, so that the descriptors polled stay few however many peers the LAN has.
DNSServiceRef engine_connection() {
  return shared_connection(s_context, connection_broken);
}

// Called with engine_mutex() held. Watches a request's ref: through the shared connection it came
// from, or with a watch of its own.
void engine_watch(Request *request, DNSServiceRef ref, DNSServiceRef shared) {
  if (shared != nullptr)
    request_adopt(request, s_context, ref);
  else
    request_watch(request, ref);
}

struct Browse;
struct Peer;
struct HostRecord;

struct Address {
  std::string text;
  bool link_local = false;
  guint expiry = 0;
  HostRecord *host = nullptr;
};

// The addresses of one host name of one family on one interface, and the one query that asks
// for them, shared by every peer that names the host: twenty services of one device cost one
// A and one AAAA query. It lives while a peer holds it.
struct HostRecord {
  std::string key;  // family/interface/host
  std::string host;
  uint32_t interface_index = 0;
  int family = AF_INET;
  Request *query = nullptr;      // while asking
  bool fresh = false;            // answered since the last refresh: a peer joining needs no query
  std::list<Address> addresses;  // a list: timers hold pointers to its elements
  guint refresh = 0;
  std::vector<Peer *> peers;
};

struct Peer {
  Browse *browse = nullptr;
  std::string name, type, domain;
  uint32_t interface_index = 0;
  bool resolved = false;
  bool wanted = false;
  std::string host;
  uint16_t port = 0;  // host byte order
  std::string txt_bytes;
  std::vector<TxtItem> txt;
  Request *resolve = nullptr;
  bool watching = false;                      // resolve answered and kept open: a watch
  bool resolve_once = false;                  // its resolve answers once: it cannot watch
  bool waiting = false;                       // queued for a resolve slot
  HostRecord *hosts[2] = {nullptr, nullptr};  // of the current host: IPv4, IPv6
  bool stale = false;                         // not seen again since the daemon returned
  PeerView *view = nullptr;                   // what callers were last told; NULL while not added
  uint64_t seq = 0;                           // the browse's count of peers when it came
};

struct Browse {
  uint64_t id = 0;
  BrowseOptions options;
  EmitFn emit = nullptr;
  void *sink = nullptr;
  Request *browse = nullptr;
  std::map<std::string, Peer> peers;  // "interface/name"; a map, so Peer pointers stay valid
  std::deque<std::string> waiting;    // peers waiting for a resolve slot
  size_t resolving = 0;
  EngineRetry retry;  // of the browse, after it failed or the daemon went away
  bool down = false;
  // The cap's log line: when it was last written, and what the cap did since.
  gint64 full_logged = 0;
  size_t full_evicted = 0, full_refused = 0;
  uint64_t next_seq = 0;
  guint stale_timer = 0;
  bool ipv6_unsupported = false;
};

// Guarded by engine_mutex().
std::map<uint64_t, Browse *> s_browses;
uint64_t s_next_browse_id = 1;
std::map<std::string, HostRecord> s_hosts;  // by key; a map, so records stay where they are
// Resolves kept open after their answer, over every browse. Each is a daemon object for as long
// as its peer lives, so they are bounded well below the client's share of the daemon.
size_t s_watches;
size_t s_watch_limit = kMaxWatches;
size_t s_peer_limit = kMaxPeersPerBrowse;
constexpr gint64 kFullLogIntervalUs = 60 * G_USEC_PER_SEC;

void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const char *name, const char *regtype,
                  const char *domain, void *context);
void resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                   const char *, const char *host, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt, void *context);
void address_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char *, const struct sockaddr *address,
                   uint32_t ttl, void *context);
void daemon_down(Browse *browse);
void schedule_retry(Browse *browse);
void retry_now(void *data);
void pump_resolves(Browse *browse);
gboolean refresh_timeout(gpointer data);
gboolean expiry_timeout(gpointer data);
gboolean address_timeout(gpointer data);

// Called with engine_mutex() held.
void emit(Browse *browse, Event event, PeerView *view) {
  browse->emit(browse->sink, event, view);
}

// Called with engine_mutex() held. Which family slot an address query of this family uses.
int family_slot(int family) {
  return family == AF_INET6 ? 1 : 0;
}

// Called with engine_mutex() held.
bool family_wanted(const Browse *browse, int family) {
  const unsigned bit = family == AF_INET6 ? LANPEEK_FAMILY_IPV6 : LANPEEK_FAMILY_IPV4;
  return (browse->options.families & bit) != 0;
}

// Called with engine_mutex() held. A new view of the peer as it stands, or NULL when callers should
// not see it (not resolved, filtered out, or no address of a wanted family).
PeerView *view_of(const Peer &peer) {
  if (!peer.resolved || !peer.wanted)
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
void peer_update(Peer &peer) {
  PeerView *next = view_of(peer);
  PeerView *last = peer.view;
  if (next == nullptr) {
    // A peer that moved to another host keeps its old view (old host, old addresses) until
    // the new host's addresses are known or its query ends without any: never a mix of both.
    const bool asking = std::any_of(std::begin(peer.hosts), std::end(peer.hosts),
                                    [](const HostRecord *h) { return h && h->query; });
    if (last != nullptr && peer.resolved && peer.wanted && asking)
      return;
  }
  view_advance(&peer.view, next, peer.browse->emit, peer.browse->sink);
}

// Called with engine_mutex() held. Tells every peer of the host what changed.
void host_update_peers(HostRecord &host) {
  for (Peer *peer : host.peers) peer_update(*peer);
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
    auto &w = browse->waiting;
    const std::string key = std::to_string(peer.interface_index) + "/" + peer.name;
    w.erase(std::remove(w.begin(), w.end(), key), w.end());
  }
}

// Called with engine_mutex() held. Ends every request and timer of the peer; its view stays.
void peer_quiesce(Peer &peer) {
  resolve_end(peer);
  host_release(peer, 0);
  host_release(peer, 1);
}

// Called with engine_mutex() held. Tells callers the peer is gone (if they knew it) and forgets it.
void peer_remove(Browse *browse, const std::string &key) {
  auto it = browse->peers.find(key);
  if (it == browse->peers.end())
    return;
  Peer &peer = it->second;
  peer_quiesce(peer);
  if (peer.view != nullptr) {
    emit(browse, Event::Removed, peer.view);
    peer_view_unref(g_steal_pointer(&peer.view));
  }
  browse->peers.erase(it);
  pump_resolves(browse);
}

// Called with engine_mutex() held, as a Request's lost handler.
void request_lost(Request *request, DNSServiceErrorType error) {
  if (request->tag == kAddressTag) {
    auto *host = static_cast<HostRecord *>(request->owner);
    if (error == kDNSServiceErr_ServiceNotRunning) {
      // Every browse with a peer on the host lets go of it, the last one frees the request.
      std::vector<Browse *> browses;
      for (Peer *peer : host->peers) browses.push_back(peer->browse);
      for (Browse *browse : browses) daemon_down(browse);
      return;
    }
    request_free(g_steal_pointer(&host->query));
    host_update_peers(*host);
    return;
  }
  auto *browse = static_cast<Browse *>(request->owner);
  if (request->tag != kBrowseTag)
    browse = static_cast<Peer *>(request->owner)->browse;
  if (error == kDNSServiceErr_ServiceNotRunning) {
    daemon_down(browse);  // frees every request of the browse, this one with them
    return;
  }
  switch (request->tag) {
    case kBrowseTag:
      request_free(g_steal_pointer(&browse->browse));
      schedule_retry(browse);
      break;
    default:
      resolve_end(*static_cast<Peer *>(request->owner));
      pump_resolves(browse);
  }
}

// Runs on the engine thread; takes engine_mutex().
gboolean resolve_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *peer = static_cast<Peer *>(data);
  peer->resolve->timeout = 0;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "No answer to the resolve of %s in %u s",
        lanpeek_internal::log_escape(peer->name.c_str()).c_str(), kResolveTimeoutSeconds);
  resolve_end(*peer);
  pump_resolves(peer->browse);
  return G_SOURCE_REMOVE;
}

// Called with engine_mutex() held. Starts the resolve now, or queues the peer for a slot.
void resolve_start(Browse *browse, Peer &peer, const std::string &key) {
  if (peer.resolve != nullptr || peer.waiting)
    return;
  if (browse->resolving >= kMaxResolvesPerBrowse) {
    peer.waiting = true;
    browse->waiting.push_back(key);
    return;
  }
  Request *request = request_new(request_lost, &peer, kResolveTag);
  DNSServiceRef ref = nullptr;
  // Without room for another watch, the resolve ends at its first answer anyway: one that
  // answers once costs the daemon and our client less.
  peer.resolve_once = s_watches >= s_watch_limit;
  DNSServiceRef shared = engine_connection();
  const DNSServiceErrorType error =
      resolve_begin(&ref, peer.interface_index, peer.name.c_str(), peer.type.c_str(),
                    peer.domain.c_str(), peer.resolve_once, resolve_reply, request, shared);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Could not resolve %s: %d",
          lanpeek_internal::log_escape(peer.name.c_str()).c_str(), error);
    if (error == kDNSServiceErr_ServiceNotRunning)
      daemon_down(browse);
    return;
  }
  engine_watch(request, ref, shared);
  request->timeout = engine_timeout_add(kResolveTimeoutSeconds, resolve_timeout, &peer);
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
  while (!browse->down && browse->resolving < kMaxResolvesPerBrowse && !browse->waiting.empty()) {
    const std::string key = browse->waiting.front();
    browse->waiting.pop_front();
    auto it = browse->peers.find(key);
    if (it == browse->peers.end())
      continue;
    it->second.waiting = false;
    resolve_start(browse, it->second, key);
  }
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
  const DNSServiceErrorType error =
      address_query_begin(&ref, host.interface_index, host.family, host.host.c_str(),
                          address_reply, request, shared);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    return error;
  }
  engine_watch(request, ref, shared);
  request->timeout = engine_timeout_add(kAddressTimeoutSeconds, address_timeout, request);
  host.query = request;
  return error;
}

// Called with engine_mutex() held. The peer joins the record of its current host for the family.
HostRecord &host_join(Peer &peer, int family) {
  const int slot = family_slot(family);
  const std::string key =
      std::to_string(family) + "/" + std::to_string(peer.interface_index) + "/" + peer.host;
  if (peer.hosts[slot] != nullptr && peer.hosts[slot]->key != key)
    host_release(peer, slot);
  auto [it, created] = s_hosts.try_emplace(key);
  HostRecord &host = it->second;
  if (created) {
    host.key = key;
    host.host = peer.host;
    host.interface_index = peer.interface_index;
    host.family = family;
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
    q->timeout = engine_timeout_add(kOtherFamilyGraceSeconds, address_timeout, q);
  }
}

// Called with engine_mutex() held. The address is the host's for ttl seconds: RFC 6762 section 5.2,
// ask again at 80% of the TTL, forget at 100%.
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
  it->expiry = engine_timeout_add(seconds, expiry_timeout, &*it);
  engine_source_remove(&host.refresh);
  host.refresh = engine_timeout_add(std::max<guint>(seconds * 4 / 5, 1), refresh_timeout, &host);
}

// Called with engine_mutex() held, inside the callback of a resolve. A routable IPv4 address that
// came with the answer is the host's until its refresh, with no query; a link-local one (or
// none) leaves it to the query, which finds every address and puts routable ones first.
bool address_from_resolve(Peer &peer) {
  struct in_addr resolved;
  uint32_t ttl = 0;
  if (!resolver_routable_ipv4(&resolved, &ttl))
    return false;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &resolved, text, sizeof(text));
  HostRecord &host = host_join(peer, AF_INET);
  address_seen(host, text, false, ttl);
  host.fresh = true;
  return true;
}

// Called with engine_mutex() held. from_resolve: inside the callback of the peer's resolve.
void addresses_start(Browse *browse, Peer &peer, bool from_resolve = false) {
  const bool given = from_resolve && family_wanted(browse, AF_INET) && address_from_resolve(peer);
  if (family_wanted(browse, AF_INET) && !given)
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
  host_update_peers(*host);
  return G_SOURCE_REMOVE;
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
  host_update_peers(host);
}

// Called with engine_mutex() held. A peer that has had its turn and gives callers nothing: resolved
// but filtered out or without any address, or unresolved with nothing asked any more.
bool gives_nothing(const Peer &peer) {
  if (peer.view != nullptr || peer.waiting || (peer.resolve != nullptr && !peer.watching))
    return false;
  return std::none_of(std::begin(peer.hosts), std::end(peer.hosts),
                      [](const HostRecord *h) { return h && h->query; });
}

// Called with engine_mutex() held. One line a minute at most while the cap is met.
void note_full(Browse *browse, bool evicted) {
  ++(evicted ? browse->full_evicted : browse->full_refused);
  const gint64 now = g_get_monotonic_time();
  if (browse->full_logged != 0 && now - browse->full_logged < kFullLogIntervalUs)
    return;
  browse->full_logged = now;
  g_log(nullptr, G_LOG_LEVEL_WARNING,
        "Browse for %s holds %zu peers, its most: %zu gave way to newcomers and %zu newcomers "
        "were refused",
        browse->options.regtype.c_str(), s_peer_limit, browse->full_evicted, browse->full_refused);
  browse->full_evicted = browse->full_refused = 0;
}

// Called with engine_mutex() held, when the browse holds its most peers and one more comes: makes
// room for it by the least useful peer, so that a host that floods the LAN with services
// cannot keep a real peer out. First the oldest peer that gave callers nothing; else the
// newest peer of the host holding the most, when it holds more than its share (the newcomer's
// host, not known yet, counting as one more). False when nobody holds more than a share.
bool make_room(Browse *browse) {
  const Peer *victim = nullptr;
  std::map<std::string, std::pair<size_t, const Peer *>> by_host;  // count, newest
  for (const auto &[key, peer] : browse->peers) {
    if (gives_nothing(peer) && (victim == nullptr || peer.seq < victim->seq))
      victim = &peer;
    if (peer.resolved && !peer.host.empty()) {
      auto &[count, newest] = by_host[std::to_string(peer.interface_index) + "/" + peer.host];
      ++count;
      if (newest == nullptr || peer.seq > newest->seq)
        newest = &peer;
    }
  }
  if (victim == nullptr) {
    const size_t share = std::max<size_t>(s_peer_limit / (by_host.size() + 1), 1);
    size_t most = share;
    for (const auto &[host, entry] : by_host) {
      if (entry.first > most) {
        most = entry.first;
        victim = entry.second;
      }
    }
  }
  note_full(browse, victim != nullptr);
  if (victim == nullptr)
    return false;
  peer_remove(browse, std::to_string(victim->interface_index) + "/" + victim->name);
  return true;
}

// Called with engine_mutex() held.
void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const char *name, const char *regtype,
                  const char *domain, void *context) {
  auto *request = static_cast<Request *>(context);
  auto *browse = static_cast<Browse *>(request->owner);
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Browse for %s failed: %d", browse->options.regtype.c_str(),
          error);
    request_lost(request, error);
    return;
  }
  browse->retry.backoff = 0;
  const std::string key = std::to_string(interface_index) + "/" + name;
  if (!(flags & kDNSServiceFlagsAdd)) {
    peer_remove(browse, key);
    return;
  }
  auto it = browse->peers.find(key);
  if (it == browse->peers.end()) {
    if (!interface_set_allows(browse->options.interfaces, interface_index))
      return;
    if (browse->peers.size() >= s_peer_limit && !make_room(browse))
      return;
    it = browse->peers.emplace(key, Peer{}).first;
    Peer &peer = it->second;
    peer.seq = browse->next_seq++;
    peer.browse = browse;
    peer.name = name;
    peer.type = regtype;
    peer.domain = domain;
    peer.interface_index = interface_index;
  }
  it->second.stale = false;
  resolve_start(browse, it->second, key);
}

// Called with engine_mutex() held.
DNSServiceErrorType browse_begin(Browse *browse) {
  Request *request = request_new(request_lost, browse, kBrowseTag);
  DNSServiceRef shared = engine_connection();
  DNSServiceRef ref = shared;
  const BrowseOptions &o = browse->options;
  const DNSServiceErrorType error =
      DNSServiceBrowse(&ref, shared != nullptr ? kDNSServiceFlagsShareConnection : 0,
                       o.interface_index, o.regtype.c_str(),
                       o.domain.empty() ? nullptr : o.domain.c_str(), browse_reply, request);
  if (error != kDNSServiceErr_NoError) {
    request_free(request);
    return error;
  }
  engine_watch(request, ref, shared);
  browse->browse = request;
  return error;
}

// Runs on the engine thread; takes engine_mutex().
gboolean stale_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *browse = static_cast<Browse *>(data);
  browse->stale_timer = 0;
  std::vector<std::string> gone;
  for (auto &[key, peer] : browse->peers) {
    if (peer.stale)
      gone.push_back(key);
  }
  for (const std::string &key : gone) peer_remove(browse, key);
  return G_SOURCE_REMOVE;
}

// Called with engine_mutex() held, with no retry armed: the browse starts again now.
void retry_now(void *data) {
  auto *browse = static_cast<Browse *>(data);
  const DNSServiceErrorType error = browse_begin(browse);
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Browse for %s not restarted: %d",
          browse->options.regtype.c_str(), error);
    schedule_retry(browse);
    return;
  }
  if (browse->down) {
    browse->down = false;
    // Peers keep their place while the daemon is away; those it does not report again
    // within the grace time are gone.
    for (auto &[key, peer] : browse->peers) {
      peer.stale = true;
      (void)key;
    }
    engine_source_remove(&browse->stale_timer);
    browse->stale_timer = engine_timeout_add(kStaleGraceSeconds, stale_timeout, browse);
    emit(browse, Event::DaemonUp, nullptr);
  }
}

// Called with engine_mutex() held, on the engine thread: the daemon is back, so a browse waiting
// out its back-off need not wait for the rest of it.
void browse_daemon_back(void *data) {
  engine_retry_cut_short(&static_cast<Browse *>(data)->retry);
}

// Called with engine_mutex() held. Back-off 1, 2, 4 ... kRetryMaxSeconds.
void schedule_retry(Browse *browse) {
  const guint wait = engine_retry_arm(&browse->retry);
  if (wait != 0) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Restarting the browse for %s in %u s",
          browse->options.regtype.c_str(), wait);
  }
}

// Called with engine_mutex() held. Everything asked of the daemon is gone with it; the peers stay.
void daemon_down(Browse *browse) {
  if (browse->down)
    return;
  browse->down = true;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "The DNS-SD daemon went away; browse for %s waits",
        browse->options.regtype.c_str());
  request_free(g_steal_pointer(&browse->browse));
  engine_source_remove(&browse->stale_timer);
  for (auto &[key, peer] : browse->peers) {
    peer_quiesce(peer);
    (void)key;
  }
  browse->waiting.clear();
  emit(browse, Event::DaemonDown, nullptr);
  browse->retry.backoff = 0;
  schedule_retry(browse);
}

// Called with engine_mutex() held, when the shared connection fails (a client whose connection is a
// socket to its daemon): every browse has lost what it asked through it.
void connection_broken() {
  for (auto &[id, browse] : s_browses) {
    daemon_down(browse);
    (void)id;
  }
}

}  // namespace

uint64_t browse_start(const BrowseOptions &options, EmitFn emit_fn, void *sink,
                      DNSServiceErrorType *error) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  auto *browse = new Browse;
  browse->retry.again = retry_now;
  browse->retry.data = browse;
  browse->options = options;
  browse->emit = emit_fn;
  browse->sink = sink;
  *error = browse_begin(browse);
  if (*error != kDNSServiceErr_NoError) {
    delete browse;
    return 0;
  }
  browse->id = s_next_browse_id++;
  s_browses[browse->id] = browse;
  daemon_back_listen(browse_daemon_back, browse);
  return browse->id;
}

void browse_stop(uint64_t id) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  auto it = s_browses.find(id);
  if (it == s_browses.end())
    return;
  Browse *browse = it->second;
  s_browses.erase(it);
  daemon_back_forget(browse);
  request_free(browse->browse);
  engine_source_remove(&browse->retry.source);
  engine_source_remove(&browse->stale_timer);
  for (auto &[key, peer] : browse->peers) {
    peer_quiesce(peer);
    peer_view_unref(peer.view);
    (void)key;
  }
  delete browse;
}

std::vector<PeerView *> browse_peers(uint64_t id) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::vector<PeerView *> views;
  auto it = s_browses.find(id);
  if (it == s_browses.end())
    return views;
  for (auto &[key, peer] : it->second->peers) {
    if (peer.view != nullptr)
      views.push_back(peer_view_ref(peer.view));
    (void)key;
  }
  return views;
}

void set_watch_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  s_watch_limit = limit;
}

void set_peer_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  s_peer_limit = limit;
}

}  // namespace lanpeek_engine
