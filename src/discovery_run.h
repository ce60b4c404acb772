// SPDX-License-Identifier: MIT
// The discovery run behind lanpeek_discover, and the state it shares with the calls of
// lanpeek.h: the configuration lanpeek_init stores, the current run and the lock of both.
#ifndef LANPEEK_DISCOVERY_RUN_H
#define LANPEEK_DISCOVERY_RUN_H

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/policy.h"
#include "engine/request_table.h"
#include "engine/txt.h"
#include "engine/waiting.h"
#include "watched_mutex.h"

namespace lanpeek_internal {

struct DiscoveryConfig {
  char *interface_name = nullptr;
  char *service_type = nullptr;
  // The filters of the browser handles, with the MAC required: one reading of TXT records.
  lanpeek_engine::PeerFilter filter;
};

struct DiscoveryRun {
  lanpeek_engine::RequestTable requests;  // every request of the run, by its ref
  GHashTable *peers;                      // instance name -> PeerRecord
  GHashTable *resolves;   // instance name -> its one resolve (a DnssdRequest of `requests`)
  GHashTable *addresses;  // instance name -> its one address query (likewise)
  lanpeek_engine::WaitingSet waiting;  // instances waiting for a request slot
  GHashTable *retries;  // instance name -> RetryEntry: resolved again after a back-off
  guint idle_source;
  guint stop_source;  // deferred stop after a failed idle restart
  guint browse_retry_source;
  guint browse_retry_seconds;  // the back-off last armed; 0 while the browse is healthy
  guint waiting_source;        // gives unanswered requests' slots to waiting instances
  bool limit_reported;         // the limit and overflow warnings are given once per crowded spell
  bool waiting_overflow_reported;
  DiscoveryConfig *config;
};

// Guards s_thread_main_context, s_config, s_run and every record reachable from them. Taken
// by every discovery source on the engine thread, never with engine_mutex() held.
extern WatchedMutex s_discovery_mutex;
extern GMainContext *s_thread_main_context;  // the engine's, while lanpeek_init holds it
extern DiscoveryConfig *s_config;
extern DiscoveryRun *s_run;
// The singleton's figures (kSingletonPolicy, with the request limits the tests lower).
extern lanpeek_engine::BrowsePolicy s_policy;

// Called with s_discovery_mutex held. Starts a run of the configuration (which must outlive
// it), or returns none having logged why.
DiscoveryRun *discovery_run_start(DiscoveryConfig *config);
// Called with s_discovery_mutex held. Ends the run with every request, timer and peer.
void discovery_run_stop(DiscoveryRun **slot);
// Called with s_discovery_mutex held: a new run of s_config replaces the current one.
void restart_browsing_locked();
// Runs on the platform library's event thread; takes s_discovery_mutex.
void restart_browsing();

// For tests: lowers the run's request limit and the grace before an unanswered request gives
// way (both have production defaults, restored by reset_request_limits). Takes
// s_discovery_mutex.
void set_request_limits(size_t max_requests, int64_t eviction_grace_us);
void reset_request_limits();

}  // namespace lanpeek_internal

#endif
