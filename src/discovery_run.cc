// SPDX-License-Identifier: MIT
// The discovery run behind lanpeek_discover, the singleton's policy over the shared steps of
// engine/pipeline.h and engine/request_table.h: one browse for the configured service type, its
// 600 s idle restart and its retry, the request limit with its give-way, the instances that
// wait for a slot and those resolved again after a back-off. What resolve answers and address
// queries do with the peer cache is discovery_peers.cc. Its watches and timers live on the
// engine context.

#include "discovery_run.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "discovery_run_internal.h"
#include "engine/pipeline.h"
#include "internal.h"
#include "lanpeek.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_internal {

namespace {

// The figures (kSingletonPolicy) are the reasons of engine/policy.h: half of our client's
// daemon objects with a 2 s give-way, newest waiting first so that a flood of names cannot
// keep a peer that appears after it waiting (beyond the bound the oldest are dropped, and the
// next idle restart reports them again), resolves retried after a doubling back-off so that a
// peer the daemon knows is never given up, the browse retried likewise.

}  // namespace

WatchedMutex s_discovery_mutex;
lanpeek_engine::BrowsePolicy s_policy = lanpeek_engine::kSingletonPolicy;
GMainContext *s_thread_main_context;
DiscoveryConfig *s_config;
DiscoveryRun *s_run;

namespace {

void browse_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const char *name, const char *regtype,
                  const char *domain, void *context);
void browse_lost(DiscoveryRun *run);
void retry_entry_free(gpointer data);
gboolean browse_idle_timeout(gpointer data);
gboolean dnssd_request_dispatch(GIOChannel *channel, GIOCondition condition, gpointer data);

// Needs no lock.
const char *interface_label(const DiscoveryConfig *config) {
  return config->interface_name ? config->interface_name : "any";
}

// Called with s_discovery_mutex held (the value-release function of `peers`).
void peer_record_destroy(gpointer data) {
  auto *record = static_cast<PeerRecord *>(data);
  remove_source(&record->refresh_source);
  lanpeek_internal::peer_record_free(record);
}

}  // namespace

// ---- requests

// Called with s_discovery_mutex held, from a source callback (the rule of pipeline.h).
bool current_source_is_stale() {
  return lanpeek_engine::source_is_stale();
}

// Called with s_discovery_mutex held.
void remove_source(guint *id) {
  lanpeek_engine::source_remove(s_thread_main_context, id);
}

// Called with s_discovery_mutex held. 0 means all interfaces.
uint32_t configured_interface_index(const DiscoveryConfig *config) {
  return config->interface_name ? if_nametoindex(config->interface_name) : 0;
}

// Called with s_discovery_mutex held when the query belongs to a request.
void peer_query_free(gpointer data) {
  auto *query = static_cast<PeerQuery *>(data);
  if (query == nullptr)
    return;
  g_free(query->name);
  g_free(query->host);
  g_free(query->regtype);
  g_free(query->domain);
  g_slice_free(PeerQuery, query);
}

// Called with s_discovery_mutex held.
PeerQuery *peer_query_new(DiscoveryRun *run, const char *name, uint32_t interface_index) {
  auto *query = g_slice_new0(PeerQuery);
  query->run = run;
  query->name = g_strdup(name);
  query->interface_index = interface_index;
  return query;
}

// Called with s_discovery_mutex held. Returns the new request, owned by the run's table.
TableRequest *dnssd_request_register(DiscoveryRun *run, DNSServiceRef ref, gpointer query,
                                     GDestroyNotify query_free) {
  const int fd = DNSServiceRefSockFD(ref);
  if (fd < 0) {
    g_log(nullptr, G_LOG_LEVEL_ERROR,
          "%snot able to retrieve file descriptor from initialized dnssdref", "");
  }
  TableRequest *request = lanpeek_engine::request_table_add(
      &run->requests, ref, dnssd_request_dispatch, ref, query, query_free);
  if (request == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_ERROR, "%smdns request %p already exited!", "",
          static_cast<void *>(ref));
  }
  return request;
}

// ---- per-instance requests and the request limit

// Called with s_discovery_mutex held. Enters the request under its instance name in the
// run's table of that kind; the request takes itself out again when it is released.
void request_index(DiscoveryRun *run, TableRequest *request, RequestKind kind) {
  lanpeek_engine::request_table_index(request, kind,
                                      kind == kResolveRequest ? run->resolves : run->addresses,
                                      static_cast<const PeerQuery *>(request->query)->name);
}

// Called with s_discovery_mutex held. Ends the instance's request of that table, if any.
void request_cancel(DiscoveryRun *run, GHashTable *index, const char *name) {
  lanpeek_engine::request_table_cancel(&run->requests, index, name);
}

// Called with s_discovery_mutex held. Ends the request of the ref, if the run still has one.
void request_end(DiscoveryRun *run, DNSServiceRef ref) {
  lanpeek_engine::request_table_end(&run->requests, ref);
}

// Called with s_discovery_mutex held.
size_t requests_outstanding(const DiscoveryRun *run) {
  return lanpeek_engine::request_table_size(&run->requests);
}

namespace {

// Called with s_discovery_mutex held.
void waiting_clear(DiscoveryRun *run) {
  lanpeek_engine::waiting_set_clear(&run->waiting);
  run->waiting_overflow_reported = false;
}

// Called with s_discovery_mutex held.
void waiting_push(DiscoveryRun *run, const char *name, const char *regtype, const char *domain,
                  uint32_t interface_index) {
  lanpeek_engine::WaitingEntry *dropped =
      lanpeek_engine::waiting_set_push(&run->waiting, name, regtype, domain, interface_index);
  if (dropped == nullptr)
    return;
  if (!run->waiting_overflow_reported) {
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "%sMore than %zu service instances wait for resolution; dropping the oldest", "",
          s_policy.max_waiting);
    run->waiting_overflow_reported = true;
  }
  // The warning is given once per crowded spell; each instance given up is named.
  g_log(nullptr, G_LOG_LEVEL_DEBUG,
        "%sGiving up %s: too many instances wait; the next browse restart reports it again", "",
        lanpeek_internal::log_escape(dropped->name).c_str());
  lanpeek_engine::waiting_entry_free(dropped);
}

// Called with s_discovery_mutex held. Ends the oldest resolve or address query that has had
// its grace; returns whether one was ended.
bool request_evict_overdue(DiscoveryRun *run) {
  TableRequest *oldest =
      lanpeek_engine::request_table_overdue(&run->requests, s_policy.give_way_us);
  if (oldest == nullptr)
    return false;
  const auto *query = static_cast<const PeerQuery *>(oldest->query);
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sGiving up the unanswered %s of %s for newer work", "",
        oldest->kind == kResolveRequest ? "resolve" : "address query",
        lanpeek_internal::log_escape(query->name).c_str());
  retry_schedule(run, query);
  // A refresh is not resolved again; it asks again as one that found no room does.
  auto *record = query->regtype == nullptr
                     ? static_cast<PeerRecord *>(g_hash_table_lookup(run->peers, query->name))
                     : nullptr;
  if (record != nullptr)
    arm_refresh_timer(record, query->name, s_policy.refresh_defer_seconds);
  lanpeek_engine::request_table_remove(&run->requests, oldest);
  return true;
}

}  // namespace

// Called with s_discovery_mutex held. Whether one more request may start, after ending an
// overdue one if the run is at its limit.
bool request_make_room(DiscoveryRun *run) {
  const size_t outstanding = requests_outstanding(run);
  if (outstanding < s_policy.max_in_flight) {
    if (outstanding < s_policy.max_in_flight / 2)
      run->limit_reported = false;
    return true;
  }
  // Work waits rather than failing, as it does on any LAN of more peers than the limit: this is
  // news, not a fault.
  if (!run->limit_reported) {
    g_log(nullptr, G_LOG_LEVEL_INFO,
          "%s%zu DNS-SD requests outstanding; unanswered ones give way to newer work", "",
          outstanding);
    run->limit_reported = true;
  }
  return request_evict_overdue(run);
}

// Called with s_discovery_mutex held. The peer cache is left as it is: the peers known so far
// stay visible until the run itself ends.
void apply_daemon_stopped(DiscoveryRun *run) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%smdnsd has stopped. clearing all ongoing requests", "");
  lanpeek_engine::request_table_clear(&run->requests);
  waiting_clear(run);
  g_hash_table_remove_all(run->retries);
}

// Called with s_discovery_mutex held.
void discovery_run_stop(DiscoveryRun **slot) {
  DiscoveryRun *run = *slot;
  if (run == nullptr)
    return;
  *slot = nullptr;
  g_log(nullptr, G_LOG_LEVEL_INFO, "%sStopping mdns discovery on interface: %s", "",
        interface_label(run->config));
  remove_source(&run->idle_source);
  remove_source(&run->stop_source);
  remove_source(&run->browse_retry_source);
  remove_source(&run->waiting_source);
  // Requests first, so that no DNS-SD operation outlives the peers it was asked for; they
  // take themselves out of the per-instance tables as they go.
  lanpeek_engine::request_table_destroy(&run->requests);
  g_hash_table_destroy(run->resolves);
  g_hash_table_destroy(run->addresses);
  lanpeek_engine::waiting_set_destroy(&run->waiting);
  g_hash_table_destroy(run->retries);
  g_hash_table_destroy(run->peers);
  g_slice_free(DiscoveryRun, run);
}

namespace {

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean discovery_run_stop_idle(gpointer) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with the run that scheduled it, so a live source always belongs to s_run.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  s_run->stop_source = 0;
  discovery_run_stop(&s_run);
  return G_SOURCE_REMOVE;
}

// Runs on the discovery thread; takes s_discovery_mutex and holds it while the reply
// handlers run.
gboolean dnssd_request_dispatch(GIOChannel *, GIOCondition condition, gpointer data) {
  auto ref = static_cast<DNSServiceRef>(data);
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  if (current_source_is_stale())
    return G_SOURCE_REMOVE;
  if (s_run == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sGot activity on obsolete dnssd context", "");
    return G_SOURCE_REMOVE;
  }
  if (lanpeek_engine::request_table_find(&s_run->requests, ref) == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sGot activity on unknown DNS SD request: %p", "",
          static_cast<void *>(ref));
    return G_SOURCE_REMOVE;
  }

  DNSServiceErrorType error = kDNSServiceErr_NoError;
  const lanpeek_engine::Activity activity = lanpeek_engine::request_process(ref, condition, &error);
  if (activity == lanpeek_engine::Activity::Broken) {
    const unsigned cond = condition;
    if (condition & G_IO_HUP)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sHangup detected (cond: %x)", "", cond);
    if (condition & G_IO_ERR)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%serror detected (cond: %x)", "", cond);
    if (condition & G_IO_NVAL)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sinvalid request detected (cond: %x)", "", cond);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sDetaching dnssd %p due to error condition", "",
          static_cast<void *>(ref));
    request_end(s_run, ref);
    discovery_run_stop(&s_run);
    return G_SOURCE_REMOVE;
  }
  if (activity == lanpeek_engine::Activity::Failed) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to process DNSService result! err: %d", "",
          error);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sDetaching dnssd %p due to error condition", "",
          static_cast<void *>(ref));
    const TableRequest *request = lanpeek_engine::request_table_find(&s_run->requests, ref);
    const bool was_browse = request != nullptr && request->kind == kBrowseRequest;
    request_end(s_run, ref);
    if (was_browse)
      browse_lost(s_run);
  }
  if (s_run == nullptr)
    return G_SOURCE_REMOVE;
  // Whatever this reply ended may have made room for instances that wait.
  start_waiting_resolves(s_run);
  if (requests_outstanding(s_run) == 0) {
    discovery_run_stop(&s_run);
    return G_SOURCE_REMOVE;
  }
  return current_source_is_stale() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// ---- browsing

// Called with s_discovery_mutex held. Starts the run's browse on the interface (0: all).
DNSServiceErrorType browse_begin(DiscoveryRun *run, uint32_t interface_index) {
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType error = DNSServiceBrowse(
      &ref, 0, interface_index, run->config->service_type, nullptr, browse_reply, run);
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to start mdns discovery! err: %d", "", error);
    return error;
  }
  dnssd_request_register(run, ref, nullptr, nullptr);
  return error;
}

}  // namespace

// Called with s_discovery_mutex held. Returns the new run, or none.
DiscoveryRun *discovery_run_start(DiscoveryConfig *config) {
  auto *run = g_slice_new0(DiscoveryRun);
  uint32_t index = 0;
  if (config->interface_name) {
    index = if_nametoindex(config->interface_name);
    if (index == 0) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "%sif_nametoindex failed. err: %d", "", errno);
      g_slice_free(DiscoveryRun, run);
      return nullptr;
    }
  }
  run->config = config;
  lanpeek_engine::request_table_init(&run->requests, s_thread_main_context);
  run->peers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, peer_record_destroy);
  run->resolves = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  run->addresses = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  lanpeek_engine::waiting_set_init(&run->waiting, s_policy.max_waiting, s_policy.waiting_order);
  run->retries = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, retry_entry_free);
  g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting mdns discovery on interface: %s in_index: %u", "",
        interface_label(config), index);

  if (browse_begin(run, index) != kDNSServiceErr_NoError) {
    discovery_run_stop(&run);
    return nullptr;
  }
  return run;
}

namespace {

// Called with s_discovery_mutex held. The browse is the one request without a PeerQuery.
bool is_browse_request(const TableRequest *request) {
  return request != nullptr && request->query == nullptr;
}

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean browse_idle_timeout(gpointer data) {
  auto ref = static_cast<DNSServiceRef>(data);
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // A timer removed with its run must not clear the idle timer of the run that replaced it.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  DiscoveryRun *run = s_run;
  run->idle_source = 0;
  // After a browse error the timer outlives its browse, whose ref address may since have
  // been given to a resolve or an address query of this run.
  if (!is_browse_request(lanpeek_engine::request_table_find(&run->requests, ref)))
    return G_SOURCE_REMOVE;

  g_log(nullptr, G_LOG_LEVEL_INFO, "%sDNSSD Browse Idle Timeout. Restarting browsing operation",
        "");
  request_end(run, ref);
  if (browse_begin(run, configured_interface_index(run->config)) != kDNSServiceErr_NoError &&
      run->stop_source == 0) {
    run->stop_source =
        g_idle_add_to_context(s_thread_main_context, discovery_run_stop_idle, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean browse_retry_timeout(gpointer) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with the run that armed it, so a live timer always belongs to s_run.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  DiscoveryRun *run = s_run;
  run->browse_retry_source = 0;
  g_log(nullptr, G_LOG_LEVEL_INFO, "%sBrowsing again on interface: %s", "",
        interface_label(run->config));
  const DNSServiceErrorType error = browse_begin(run, configured_interface_index(run->config));
  if (error == kDNSServiceErr_ServiceNotRunning) {
    apply_daemon_stopped(run);
    // Outside any dispatch: nothing else would end a run without requests.
    discovery_run_stop(&s_run);
  } else if (error != kDNSServiceErr_NoError) {
    browse_lost(run);
  }
  return G_SOURCE_REMOVE;
}

// Called with s_discovery_mutex held, once the run's browse has ended while the run goes on.
// A run without a browse would never learn of a new peer again.
void browse_lost(DiscoveryRun *run) {
  // The retry loop every face shares: one timer at a time, the policy's doubling back-off.
  const guint seconds = lanpeek_engine::retry_arm(
      s_thread_main_context, &run->browse_retry_source, &run->browse_retry_seconds,
      s_policy.browse_retry.first, s_policy.browse_retry.max, browse_retry_timeout, nullptr);
  if (seconds != 0)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sBrowsing has ended; browsing again in %u s", "",
          seconds);
}

}  // namespace

// Called with s_discovery_mutex held, when the client refused to start the query's resolve or
// address query; releases the query. Out of descriptors or memory now says nothing of the
// instance, which the browse does not report again; any other refusal would only be repeated.
void start_refused(DiscoveryRun *run, PeerQuery *query, DNSServiceErrorType error) {
  if (error == kDNSServiceErr_ServiceNotRunning)
    apply_daemon_stopped(run);
  else if (error == kDNSServiceErr_NoMemory)
    retry_schedule(run, query);
  peer_query_free(query);
}

namespace {

// Called with s_discovery_mutex held. Starts the instance's one resolve, replacing any
// earlier one, or queues it while the run is at its request limit. Returns false when the
// resolve could not be started.
bool resolve_start(DiscoveryRun *run, const char *name, const char *regtype, const char *domain,
                   uint32_t interface_index) {
  request_cancel(run, run->resolves, name);
  if (!request_make_room(run)) {
    waiting_push(run, name, regtype, domain, interface_index);
    return true;
  }
  // A resolve started by any path makes a pending retry of the instance needless; the entry
  // keeps its back-off for the next failure.
  if (auto *retry =
          static_cast<lanpeek_engine::RetryEntry *>(g_hash_table_lookup(run->retries, name)))
    remove_source(&retry->source);
  PeerQuery *query = peer_query_new(run, name, interface_index);
  query->regtype = g_strdup(regtype);
  query->domain = g_strdup(domain);
  DNSServiceRef resolve_ref = nullptr;
  // The run ends every resolve at its first answer.
  const DNSServiceErrorType resolve_error = lanpeek_engine::resolve_begin(
      &resolve_ref, interface_index, name, regtype, domain, true, resolve_reply, query);
  if (resolve_error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to resolve device: %s. err: %d", "",
          lanpeek_internal::log_escape(name).c_str(), resolve_error);
    start_refused(run, query, resolve_error);
    return false;
  }
  request_index(run, dnssd_request_register(run, resolve_ref, query, peer_query_free),
                kResolveRequest);
  return true;
}

gboolean waiting_timeout(gpointer);

}  // namespace

// Called with s_discovery_mutex held. Starts waiting resolves, newest first, while there is
// room.
void start_waiting_resolves(DiscoveryRun *run) {
  while (lanpeek_engine::waiting_set_size(&run->waiting) != 0 && request_make_room(run)) {
    lanpeek_engine::WaitingEntry *waiting =
        lanpeek_engine::waiting_set_take(&run->waiting, nullptr);
    const bool started = resolve_start(run, waiting->name, waiting->regtype, waiting->domain,
                                       waiting->interface_index);
    lanpeek_engine::waiting_entry_free(waiting);
    if (!started)
      break;
  }
  // Unanswered requests give way only when something asks for room: once the LAN falls
  // silent, requests nobody answers would hold every slot, and the instances behind them
  // would wait for ever.
  if (lanpeek_engine::waiting_set_size(&run->waiting) != 0 && run->waiting_source == 0) {
    const guint seconds = static_cast<guint>(CLAMP(s_policy.give_way_us / G_USEC_PER_SEC, 1, 3600));
    run->waiting_source =
        g_timeout_add_seconds_to_context(s_thread_main_context, seconds, waiting_timeout, nullptr);
  }
}

namespace {

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean waiting_timeout(gpointer) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with the run that armed it, so a live timer always belongs to s_run.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  s_run->waiting_source = 0;
  start_waiting_resolves(s_run);
  stop_run_if_idle();
  return G_SOURCE_REMOVE;
}

// Called with s_discovery_mutex held (it is the value-release function of `retries`).
void retry_entry_free(gpointer data) {
  auto *entry = static_cast<lanpeek_engine::RetryEntry *>(data);
  remove_source(&entry->source);
  lanpeek_engine::retry_entry_release(entry);
}

// Runs on the discovery thread; takes s_discovery_mutex.
gboolean retry_timeout(gpointer data) {
  const auto *name = static_cast<const char *>(data);
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  // Removed with its entry, so a live timer always belongs to an entry of s_run.
  if (current_source_is_stale() || s_run == nullptr)
    return G_SOURCE_REMOVE;
  auto *entry =
      static_cast<lanpeek_engine::RetryEntry *>(g_hash_table_lookup(s_run->retries, name));
  if (entry == nullptr)
    return G_SOURCE_REMOVE;
  entry->source = 0;
  // The entry stays, keeping its back-off, until the instance is answered or gone.
  if (!lanpeek_engine::waiting_set_contains(&s_run->waiting, name)) {
    waiting_push(s_run, name, entry->args.regtype, entry->args.domain, entry->args.interface_index);
    start_waiting_resolves(s_run);
  }
  stop_run_if_idle();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Called with s_discovery_mutex held. Resolves the query's instance again after its next
// back-off.
void retry_schedule(DiscoveryRun *run, const PeerQuery *query) {
  if (query->regtype == nullptr)
    return;
  lanpeek_engine::RetryEntry *entry = lanpeek_engine::retry_set_next(
      run->retries, query->name, query->regtype, query->domain, query->interface_index,
      s_policy.max_waiting, s_policy.resolve_retry);
  if (entry == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sToo many instances to retry; %s waits for the next browse",
          "", lanpeek_internal::log_escape(query->name).c_str());
    return;
  }
  remove_source(&entry->source);
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sResolving %s again in %u s", "",
        lanpeek_internal::log_escape(query->name).c_str(), entry->seconds);
  entry->source = g_timeout_add_seconds_to_context_full(s_thread_main_context, G_PRIORITY_DEFAULT,
                                                        entry->seconds, retry_timeout,
                                                        g_strdup(query->name), g_free);
}

namespace {

// Called with s_discovery_mutex held. Ends everything still asked about an instance that has
// gone; a late answer would otherwise cache a peer that no longer exists.
void peer_requests_cancel(DiscoveryRun *run, const char *name) {
  request_cancel(run, run->resolves, name);
  request_cancel(run, run->addresses, name);
  lanpeek_engine::waiting_entry_free(lanpeek_engine::waiting_set_take(&run->waiting, name));
  g_hash_table_remove(run->retries, name);
}

// Called with s_discovery_mutex held, from the dispatch of the browse request.
void browse_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const char *name, const char *regtype,
                  const char *domain, void *context) {
  auto *run = static_cast<DiscoveryRun *>(context);
  if (run != s_run)
    return;
  if (error != kDNSServiceErr_NoError) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sGot error from mdnsd! err: %d", "", error);
    if (error == kDNSServiceErr_ServiceNotRunning) {
      apply_daemon_stopped(run);
    } else {
      request_end(run, ref);
      browse_lost(run);
    }
    return;
  }
  remove_source(&run->idle_source);
  run->browse_retry_seconds = 0;

  if (flags & kDNSServiceFlagsAdd) {
    // Where a peer's trail starts: the daemon has reported it. One the daemon never reports
    // has no line at all.
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%sBrowse: %s added on interface %u", "",
          lanpeek_internal::log_escape(name).c_str(), interface_index);
    if (!resolve_start(run, name, regtype, domain, interface_index))
      return;
  } else {
    peer_requests_cancel(run, name);
    g_hash_table_remove(run->peers, name);
  }

  if (!(flags & kDNSServiceFlagsMoreComing)) {
    run->idle_source = g_timeout_add_seconds_to_context(
        s_thread_main_context, s_policy.idle_restart_seconds, browse_idle_timeout, ref);
  }
}

}  // namespace

// Called with s_discovery_mutex held.
void restart_browsing_locked() {
  g_log(nullptr, G_LOG_LEVEL_INFO, "%sRestart browsing...", "");
  if (s_run == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not stop browsing.", "");
    return;
  }
  discovery_run_stop(&s_run);
  if (s_config == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sNo dns config exist.", "");
    return;
  }
  s_run = discovery_run_start(s_config);
}

// Runs on the platform library's event thread; takes s_discovery_mutex.
void restart_browsing() {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  restart_browsing_locked();
}

// Called with s_discovery_mutex held, outside any dispatch. Ends a run left without requests,
// as a dispatch does when its table runs empty: it would never learn anything again, and the
// next snapshot starts afresh.
void stop_run_if_idle() {
  if (s_run != nullptr && requests_outstanding(s_run) == 0)
    discovery_run_stop(&s_run);
}

// Takes s_discovery_mutex.
void set_request_limits(size_t max_requests, int64_t eviction_grace_us) {
  std::lock_guard<WatchedMutex> lock(s_discovery_mutex);
  s_policy.max_in_flight = max_requests;
  s_policy.give_way_us = eviction_grace_us;
}

// Takes s_discovery_mutex.
void reset_request_limits() {
  set_request_limits(lanpeek_engine::kSingletonPolicy.max_in_flight,
                     lanpeek_engine::kSingletonPolicy.give_way_us);
}
}  // namespace lanpeek_internal
