// SPDX-License-Identifier: MIT
// The discovery run's peers: resolve answers into the peer cache, the address query of each
// peer (routable addresses over link-local ones), its deadline and its refresh at the TTL.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "discovery_run_internal.h"
#include "engine/address.h"
#include "engine/pipeline.h"
#include "engine/txt.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_internal {

namespace {

// ---- resolution and filters

bool address_query_start(DiscoveryRun *run, PeerQuery *query, const char *host_name);

// Called with s_discovery_mutex held. Caches (or updates) an accepted peer and asks for its
// address.
void accept_peer(DiscoveryRun *run, const PeerQuery *query, const char *host_target,
                 const lanpeek_engine::Resolved &reading, uint16_t txt_count) {
  auto *record = static_cast<PeerRecord *>(g_hash_table_lookup(run->peers, query->name));
  if (record == nullptr) {
    record = lanpeek_internal::peer_record_new_from_items(host_target, txt_count, reading.txt,
                                                          reading.txt_truncated);
    if (record == nullptr)
      return;
    // The filter reads TXT keys case-insensitively, the record only the exact key; a peer
    // whose MAC the record did not take would reach callers without one.
    if (!lanpeek_engine::mac_is_valid(record->mac_address)) {
      lanpeek_internal::peer_record_free(record);
      return;
    }
    g_hash_table_insert(run->peers, g_strdup(query->name), record);
  } else if (g_strcmp0(record->host_name, host_target) != 0) {
    g_free(record->host_name);
    record->host_name = g_strdup(host_target);
    memset(record->ip_address, 0, sizeof(record->ip_address));
  }
  // A routable address that came with the resolve needs no query until its refresh; a
  // link-local one, or none, takes the query, which keeps the routable-over-link-local rule.
  struct in_addr resolved;
  uint32_t ttl = 0;
  if (lanpeek_engine::resolver_routable_ipv4(&resolved, &ttl)) {
    // A query still out for the peer would be about a host it may no longer name.
    request_cancel(run, run->addresses, query->name);
    record->address_timeout_reported = false;
    record->ipv4_address = resolved.s_addr;
    inet_ntop(AF_INET, &resolved, record->ip_address, sizeof(record->ip_address));
    arm_refresh_timer(record, query->name, ttl);
    g_hash_table_remove(run->retries, query->name);
    return;
  }
  // The address query gets a PeerQuery of its own: the resolve keeps its query for any
  // further reply it delivers, and each is released by exactly one request.
  PeerQuery *address = peer_query_new(run, query->name, query->interface_index);
  address->regtype = g_strdup(query->regtype);
  address->domain = g_strdup(query->domain);
  address_query_start(run, address, host_target);
}

// Called with s_discovery_mutex held. Ends the resolve request but keeps its PeerQuery, which
// the caller then owns.
PeerQuery *resolve_end_keeping_query(DiscoveryRun *run, DNSServiceRef ref) {
  TableRequest *request = lanpeek_engine::request_table_find(&run->requests, ref);
  if (request == nullptr)
    return nullptr;
  auto *query = static_cast<PeerQuery *>(g_steal_pointer(&request->query));
  lanpeek_engine::request_table_remove(&run->requests, request);
  return query;
}

}  // namespace

// Called with s_discovery_mutex held, from the dispatch of a resolve request.
void resolve_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                   const char *, const char *host_target, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt, void *context) {
  auto *query = static_cast<PeerQuery *>(context);
  DiscoveryRun *run = query->run;
  if (run != s_run)
    return;
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sError during service resolve! err: %d", "", error);
    if (error == kDNSServiceErr_ServiceNotRunning) {
      apply_daemon_stopped(run);
    } else {
      // A resolve the client gave up on (its deadline, a crowded daemon) says nothing about
      // the instance, which the browse still reports.
      retry_schedule(run, query);
      request_end(run, ref);
    }
    return;
  }
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sResolved %s: host %s, %u TXT bytes", "",
        lanpeek_internal::log_escape(query->name).c_str(),
        lanpeek_internal::log_escape(host_target).c_str(), txt_len);
  const lanpeek_engine::Resolved reading =
      lanpeek_engine::resolve_read(run->config->filter, host_target, port, txt_len, txt);
  if (!reading.wanted) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG,
          "%sLeaving out %s: no valid macaddress in its TXT record, or a filter rejects it", "",
          lanpeek_internal::log_escape(query->name).c_str());
    g_hash_table_remove(run->retries, query->name);
    if (!(flags & kDNSServiceFlagsMoreComing))
      request_end(run, ref);
    return;
  }
  const uint16_t txt_count = TXTRecordGetCount(txt_len, txt);
  if (flags & kDNSServiceFlagsMoreComing) {
    accept_peer(run, query, host_target, reading, txt_count);
    return;
  }
  // The resolve ends first, so that its slot is free for the address query that follows.
  PeerQuery *kept = resolve_end_keeping_query(run, ref);
  accept_peer(run, kept, host_target, reading, txt_count);
  peer_query_free(kept);
}

namespace {

// ---- addresses

void address_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char *hostname, const struct sockaddr *address,
                   uint32_t ttl, void *context);
gboolean address_refresh_timeout(gpointer data);
gboolean address_query_timeout(gpointer data);

// Called with s_discovery_mutex held. Takes over the query. The peer's earlier query, if any,
// ends: its answer would be for a host the peer may no longer name. Returns false when the
// query did not start.
bool address_query_start(DiscoveryRun *run, PeerQuery *query, const char *host_name) {
  request_cancel(run, run->addresses, query->name);
  if (!request_make_room(run)) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sNo room to ask for the address of %s", "",
          lanpeek_internal::log_escape(query->name).c_str());
    // A refresh defers itself; a peer just resolved would otherwise wait for an address for
    // ever.
    if (query->regtype != nullptr)
      retry_schedule(run, query);
    peer_query_free(query);
    return false;
  }
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error = lanpeek_engine::address_query_begin(
      &ref, query->interface_index, AF_INET, host_name, address_reply, query);
  if (error == kDNSServiceErr_NoError) {
    query->host = g_strdup(host_name);
    TableRequest *request = dnssd_request_register(run, ref, query, peer_query_free);
    request_index(run, request, kAddressRequest);
    request->io.timeout = g_timeout_add_seconds_to_context(
        s_thread_main_context, s_policy.address_timeout_seconds, address_query_timeout, request);
    return true;
  }
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to query about IP address for peer: %s err: %d", "",
        lanpeek_internal::log_escape(query->name).c_str(), error);
  g_hash_table_remove(run->peers, query->name);
  start_refused(run, query, error);
  return false;
}

}  // namespace

// Called with s_discovery_mutex held.
void arm_refresh_timer(PeerRecord *record, const char *name, uint32_t ttl) {
  remove_source(&record->refresh_source);
  const guint seconds = lanpeek_engine::address_ttl_seconds(ttl);
  record->refresh_source =
      g_timeout_add_seconds_to_context_full(s_thread_main_context, G_PRIORITY_LOW, seconds,
                                            address_refresh_timeout, g_strdup(name), g_free);
}

namespace {

// Called with s_discovery_mutex held, from the dispatch of an address request.
void address_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                   const char *, const struct sockaddr *address, uint32_t ttl, void *context) {
  auto *query = static_cast<PeerQuery *>(context);
  DiscoveryRun *run = query->run;
  if (run != s_run)
    return;
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sError during get address reply! err: %d", "", error);
    g_hash_table_remove(run->peers, query->name);
    if (error == kDNSServiceErr_ServiceNotRunning) {
      apply_daemon_stopped(run);
    } else {
      // The browse reports an instance once: without a resolve of its own the peer would stay
      // out until the next browse restart. A refresh carries no resolve arguments; the browse
      // reports instances of the configured type in the only domain it browses.
      g_log(nullptr, G_LOG_LEVEL_DEBUG,
            "%sDropping %s until it is resolved again: its address query failed", "",
            lanpeek_internal::log_escape(query->name).c_str());
      if (query->regtype == nullptr) {
        query->regtype = g_strdup(run->config->service_type);
        query->domain = g_strdup("local.");
      }
      retry_schedule(run, query);
      request_end(run, ref);
    }
    return;
  }
  auto *record = static_cast<PeerRecord *>(g_hash_table_lookup(run->peers, query->name));
  // An answer about a host the peer no longer names would give it that host's address.
  if (record == nullptr || g_strcmp0(record->host_name, query->host) != 0) {
    request_end(run, ref);
    return;
  }

  uint32_t value;
  if (!lanpeek_engine::sockaddr_ipv4(address, &value)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sUnknown address family %d in address response.", "",
          address ? address->sa_family : AF_UNSPEC);
  } else {
    const bool added = flags & kDNSServiceFlagsAdd;
    record->address_timeout_reported = record->address_timeout_reported && !added;
    memset(record->ip_address, 0, sizeof(record->ip_address));
    if (lanpeek_engine::ipv4_is_link_local(value)) {
      record->ipv4_link_local = added ? value : 0;
    } else if (added) {
      record->ipv4_address = value;
      arm_refresh_timer(record, query->name, ttl);
      g_hash_table_remove(run->retries, query->name);
    } else {
      record->ipv4_address = 0;
    }
    const uint32_t shown = record->ipv4_address ? record->ipv4_address : record->ipv4_link_local;
    if (shown != 0) {
      struct in_addr in;
      in.s_addr = shown;
      inet_ntop(AF_INET, &in, record->ip_address, sizeof(record->ip_address));
    }
  }
  if (!(flags & kDNSServiceFlagsMoreComing))
    request_end(run, ref);
}

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean address_query_timeout(gpointer data) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with its request, so a live timer always belongs to a request of s_run.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  auto *request = static_cast<TableRequest *>(data);
  request->io.timeout = 0;
  const auto *query = static_cast<const PeerQuery *>(request->query);
  auto *record = static_cast<PeerRecord *>(g_hash_table_lookup(s_run->peers, query->name));
  // An IPv6-only host goes unanswered at every idle restart: one warning until it answers.
  const bool repeated = record != nullptr && record->address_timeout_reported;
  g_log(nullptr, repeated ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING,
        "%sNo IPv4 address for peer %s (host %s) after %u s; leaving it out until it is "
        "resolved again",
        "", lanpeek_internal::log_escape(query->name).c_str(), query->host,
        s_policy.address_timeout_seconds);
  if (record != nullptr) {
    record->address_timeout_reported = true;
    // Whatever it had is older than any answer could be.
    remove_source(&record->refresh_source);
    record->ipv4_address = 0;
    record->ipv4_link_local = 0;
    memset(record->ip_address, 0, sizeof(record->ip_address));
  }
  lanpeek_engine::request_table_remove(&s_run->requests, request);
  start_waiting_resolves(s_run);
  stop_run_if_idle();
  return G_SOURCE_REMOVE;
}

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean address_refresh_timeout(gpointer data) {
  const auto *name = static_cast<const char *>(data);
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with its peer, so a live timer always belongs to the peer cached under name.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  auto *record = static_cast<PeerRecord *>(g_hash_table_lookup(s_run->peers, name));
  if (record == nullptr)
    return G_SOURCE_REMOVE;
  record->refresh_source = 0;
  PeerQuery *query = peer_query_new(s_run, name, configured_interface_index(s_run->config));
  if (!address_query_start(s_run, query, record->host_name)) {
    // A query that failed to start took the peer out of the cache; one that found no room
    // left it there, with its address, to ask again shortly.
    record = static_cast<PeerRecord *>(g_hash_table_lookup(s_run->peers, name));
    if (record != nullptr && requests_outstanding(s_run) != 0)
      arm_refresh_timer(record, name, s_policy.refresh_defer_seconds);
  }
  // The daemon having gone away empties the request table here, outside any dispatch.
  stop_run_if_idle();
  return G_SOURCE_REMOVE;
}
}  // namespace

}  // namespace lanpeek_internal
