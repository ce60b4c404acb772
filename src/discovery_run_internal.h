// SPDX-License-Identifier: MIT
// What the two halves of the discovery run share: discovery_run.cc (the run, its browse, its
// requests within the limit, waiting and retried instances) and discovery_peers.cc (resolve
// answers into the peer cache, their addresses and refreshes). Every function here is called
// with s_discovery_mutex held.
#ifndef LANPEEK_DISCOVERY_RUN_INTERNAL_H
#define LANPEEK_DISCOVERY_RUN_INTERNAL_H

#include <dns_sd.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>

#include "discovery_run.h"
#include "engine/request_table.h"
#include "peer_record.h"

namespace lanpeek_internal {

// Kinds of the run's requests in its table; the browse (kind 0) never gives way. A request's
// query is a PeerQuery for resolves and address queries, none for the browse; the timeout of
// an address query is the deadline of its answer.
enum RequestKind { kBrowseRequest = 0, kResolveRequest, kAddressRequest };
using lanpeek_engine::TableRequest;

struct PeerQuery {
  DiscoveryRun *run;
  char *name;
  uint32_t interface_index;
  char *host;  // address queries: the host asked for
  // How the instance is resolved again should this query fail; none for address refreshes.
  char *regtype;
  char *domain;
};

// ---- discovery_run.cc

// From a source callback (the rule of pipeline.h).
bool current_source_is_stale();
void remove_source(guint *id);
// 0 means all interfaces.
uint32_t configured_interface_index(const DiscoveryConfig *config);
PeerQuery *peer_query_new(DiscoveryRun *run, const char *name, uint32_t interface_index);
void peer_query_free(gpointer data);
// Returns the new request, owned by the run's table.
TableRequest *dnssd_request_register(DiscoveryRun *run, DNSServiceRef ref, gpointer query,
                                     GDestroyNotify query_free);
// Enters the request under its instance name in the run's table of that kind; the request
// takes itself out again when it is released.
void request_index(DiscoveryRun *run, TableRequest *request, RequestKind kind);
// Ends the instance's request of that table, if any.
void request_cancel(DiscoveryRun *run, GHashTable *index, const char *name);
// Ends the request of the ref, if the run still has one.
void request_end(DiscoveryRun *run, DNSServiceRef ref);
size_t requests_outstanding(const DiscoveryRun *run);
// Whether one more request may start, after ending an overdue one if the run is at its limit.
bool request_make_room(DiscoveryRun *run);
// The peer cache is left as it is: the peers known so far stay visible until the run ends.
void apply_daemon_stopped(DiscoveryRun *run);
// The client refused to start the query's resolve or address query; releases the query.
void start_refused(DiscoveryRun *run, PeerQuery *query, DNSServiceErrorType error);
// Resolves the query's instance again after its next back-off.
void retry_schedule(DiscoveryRun *run, const PeerQuery *query);
// Starts waiting resolves, newest first, while there is room.
void start_waiting_resolves(DiscoveryRun *run);
// Outside any dispatch: ends a run left without requests.
void stop_run_if_idle();

// ---- discovery_peers.cc

// From the dispatch of a resolve request.
void resolve_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char *fullname, const char *host_target,
                   uint16_t port, uint16_t txt_len, const unsigned char *txt, void *context);
// Asks for the peer's address again after ttl seconds (at least 1).
void arm_refresh_timer(PeerRecord *record, const char *name, uint32_t ttl);

}  // namespace lanpeek_internal

#endif
