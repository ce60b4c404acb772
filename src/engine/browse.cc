// SPDX-License-Identifier: MIT
// The handle face's browses: one per browser, its peers by interface and name, the cap that
// makes room for a newcomer, and what a browse does when the daemon goes and comes back.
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

std::map<uint64_t, Browse *> s_browses;
uint64_t s_next_browse_id = 1;
std::map<std::string, HostRecord> s_hosts;
size_t s_watches;
size_t s_watch_limit = kMaxWatches;
BrowsePolicy s_handle_policy = kHandlePolicy;
constexpr gint64 kFullLogIntervalUs = 60 * G_USEC_PER_SEC;

DNSServiceRef engine_connection() {
  return shared_connection(engine_context(), connection_broken);
}

void engine_watch(Request *request, DNSServiceRef ref, DNSServiceRef shared) {
  if (shared != nullptr)
    request_adopt(request, engine_context(), ref);
  else
    request_watch(request, ref);
}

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

// Called with engine_mutex() held. Tells callers the peer is gone (if they knew it) and forgets it.
void peer_remove(Browse *browse, const std::string &key, int reason) {
  auto it = browse->peers.find(key);
  if (it == browse->peers.end())
    return;
  Peer &peer = it->second;
  peer_quiesce(peer);
  presence_forget(peer);
  const bool per_interface = browse->options.per_interface;
  if (peer.view != nullptr) {
    if (per_interface) {
      peer_view_set_removed_reason(peer.view, reason);
      emit(browse, Event::Removed, peer.view);
    }
    peer_view_unref(g_steal_pointer(&peer.view));
  }
  const std::string name = peer.name;
  const uint32_t interface_index = peer.interface_index;
  browse->peers.erase(it);
  if (!per_interface)
    instance_leave(browse, name, interface_index, reason);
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
        browse->options.regtype.c_str(), browse->policy->max_peers, browse->full_evicted,
        browse->full_refused);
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
    const size_t share = std::max<size_t>(browse->policy->max_peers / (by_host.size() + 1), 1);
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
    const int reason = removal_reason(interface_index);
    if (auto found = browse->peers.find(key);
        found != browse->peers.end() && presence_hold(found->second, reason))
      return;
    peer_remove(browse, key, reason);
    return;
  }
  auto it = browse->peers.find(key);
  if (it == browse->peers.end()) {
    if (!interface_set_allows(browse->options.interfaces, interface_index))
      return;
    if (browse->policy->max_peers != 0 && browse->peers.size() >= browse->policy->max_peers &&
        !make_room(browse))
      return;
    it = browse->peers.emplace(key, Peer{}).first;
    Peer &peer = it->second;
    peer.seq = browse->next_seq++;
    peer.browse = browse;
    peer.name = name;
    peer.type = regtype;
    peer.domain = domain;
    peer.interface_index = interface_index;
    if (!browse->options.per_interface)
      instance_join(browse, peer);
  }
  it->second.stale = false;
  presence_reported(it->second);
  resolve_start(browse, it->second, key);
}

// Called with engine_mutex() held.
DNSServiceErrorType browse_begin(Browse *browse) {
  Request *request = request_new(request_lost, browse, kBrowseTag);
  DNSServiceRef shared = engine_connection();
  DNSServiceRef ref = shared;
  const BrowseOptions &o = browse->options;
  const DNSServiceErrorType error = DNSServiceBrowse(
      &ref, (shared != nullptr ? kDNSServiceFlagsShareConnection : 0) | o.route, o.interface_index,
      o.regtype.c_str(), o.domain.empty() ? nullptr : o.domain.c_str(), browse_reply, request);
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
    browse->stale_timer =
        engine_timeout_add(browse->policy->stale_grace_seconds, stale_timeout, browse);
    emit(browse, Event::DaemonUp, nullptr);
  }
}

// Called with engine_mutex() held, on the engine thread: the daemon is back, so a browse waiting
// out its back-off need not wait for the rest of it.
void browse_daemon_back(void *data) {
  engine_retry_cut_short(&static_cast<Browse *>(data)->retry);
}

// Called with engine_mutex() held. The policy's browse back-off (1, 2, 4 ... 30 s for handles).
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
  waiting_set_clear(&browse->waiting);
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

}  // namespace lanpeek_engine::browsing

namespace lanpeek_engine {

using namespace browsing;

uint64_t browse_start(const BrowseOptions &options, EmitFn emit_fn, void *sink,
                      DNSServiceErrorType *error) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  auto *browse = new Browse;
  browse->options = options;
  browse->policy = options.policy != nullptr ? options.policy : &s_handle_policy;
  browse->retry.again = retry_now;
  browse->retry.data = browse;
  browse->retry.range = browse->policy->browse_retry;
  waiting_set_init(&browse->waiting, browse->policy->max_waiting, browse->policy->waiting_order);
  browse->emit = emit_fn;
  browse->sink = sink;
  *error = browse_begin(browse);
  if (*error != kDNSServiceErr_NoError) {
    waiting_set_destroy(&browse->waiting);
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
    presence_forget(peer);
    peer_view_unref(peer.view);
    (void)key;
  }
  waiting_set_destroy(&browse->waiting);
  instances_clear(browse);
  delete browse;
}

DNSServiceErrorType browse_reconfirm(uint64_t id, uint32_t interface_index,
                                     const std::string &name) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  auto it = s_browses.find(id);
  if (it == s_browses.end())
    return kDNSServiceErr_NoSuchRecord;
  auto found = it->second->peers.find(std::to_string(interface_index) + "/" + name);
  if (found == it->second->peers.end() || found->second.view == nullptr)
    return kDNSServiceErr_NoSuchRecord;
  return presence_reconfirm(found->second) ? kDNSServiceErr_NoError : kDNSServiceErr_NoMemory;
}

std::vector<PeerView *> browse_peers(uint64_t id) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::vector<PeerView *> views;
  auto it = s_browses.find(id);
  if (it == s_browses.end())
    return views;
  if (!it->second->options.per_interface)
    return instance_views(it->second);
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
  s_handle_policy.max_peers = limit;
}

}  // namespace lanpeek_engine
