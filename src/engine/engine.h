// SPDX-License-Identifier: MIT
// The discovery engine: one private loop thread and one lock for every handle, the registry of
// DNS-SD requests, and browses parameterised by their options (resolve -> filter -> peer ->
// addresses -> events). The handle API is one face over it; the singleton's discovery runs on
// the same thread and context, its sources guarded by its own lock, not by engine_mutex().
//
// Locks, in this order: s_lifecycle (engine_acquire/engine_release; never taken by a callback),
// engine_mutex() (every engine record; held by every engine callback), then a dispatcher's own
// lock (dispatcher_post from inside the engine).
#ifndef LANPEEK_ENGINE_ENGINE_H
#define LANPEEK_ENGINE_ENGINE_H

#include <dns_sd.h>
#include <glib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interfaces.h"
#include "engine/pipeline.h"
#include "engine/policy.h"
#include "engine/txt.h"
#include "lanpeek_browser.h"

namespace lanpeek_engine {

// ---- the engine thread

// The first acquire starts the engine thread, the last release joins it. Called with no
// engine_mutex() held.
void engine_acquire();
void engine_release();
std::mutex &engine_mutex();
// Called with engine_mutex() held, between acquire and release.
GMainContext *engine_context();
guint engine_timeout_add(guint seconds, GSourceFunc fn, gpointer data);
void engine_source_remove(guint *id);
// Called with engine_mutex() held, from a source callback: true when the source was removed
// while its callback waited for the lock (whatever it refers to may be gone).
bool engine_source_is_stale();

// ---- retries: the loop every face shares (pipeline.h), on the engine context

// A face's start tried again on the engine thread: again(data) runs with engine_mutex() held.
struct EngineRetry {
  void (*again)(void *data) = nullptr;
  void *data = nullptr;
  guint source = 0;   // the armed timer; 0 when none waits
  guint backoff = 0;  // seconds of the last wait; 0 starts over at range.first
  Backoff range = kHandlePolicy.browse_retry;  // the face's
};
// Called with engine_mutex() held. Unless one waits, arms again() after the next back-off of
// its range (1, 2, 4 ... kRetryMaxSeconds unless the face says otherwise); returns the wait, 0
// when one waited already.
guint engine_retry_arm(EngineRetry *retry);
// Called with engine_mutex() held, on the engine thread, when the daemon is back: a retry that
// waits runs now.
void engine_retry_cut_short(EngineRetry *retry);

// ---- requests: a DNS-SD ref with its watch on the engine context (and an optional time-out);
// the record is pipeline.h's, shared with the singleton's run.

// Called with engine_mutex() held. The request is the context of the DNS-SD call that makes
// its ref; request_watch hands the ref over once the call succeeded.
Request *request_new(RequestLost lost, void *owner, int tag);
void request_watch(Request *request, DNSServiceRef ref);
void request_free(Request *request);  // deallocates the ref; NULL is fine

// ---- browses

struct BrowseOptions {
  std::string regtype;  // "_http._tcp" or "_http._tcp,_printer" (a subtype)
  std::string domain;   // "" for the default
  uint32_t interface_index = 0;
  DNSServiceFlags route = 0;  // LANPEEK_DNSSD_ROUTE_* for every call of the browse
  InterfaceSet interfaces;  // with interface_index 0: which of all the interfaces count
  unsigned families = LANPEEK_FAMILY_IPV4;
  PeerFilter filter;
  // The face's figures and modes; NULL: the handle face's (kHandlePolicy, as the test hooks
  // below have set it). Must outlive the browse.
  const BrowsePolicy *policy = nullptr;
  // One peer per instance and interface, as browsers were before they folded an instance's
  // interfaces into one view.
  bool per_interface = false;
  guint presence_interval_ms = 0;  // 0: no presence checks (presence.h)
  unsigned presence_misses = 3;
};

// An immutable, reference-counted peer view; its public part is what callers see.
struct PeerView;
const lanpeek_peer *peer_view_public(PeerView *view);
PeerView *peer_view_from_public(const lanpeek_peer *peer);
PeerView *peer_view_ref(PeerView *view);
void peer_view_unref(PeerView *view);
// One address of a view, with the interface it was seen on (0 for unicast peers).
struct PeerAddress {
  std::string text;
  int family = 0;  // AF_INET or AF_INET6
  uint32_t interface_index = 0;
  bool link_local = false;
};
// Needs no lock. A view from its parts; addresses as texts, routable ones before link-local,
// every one of them on the view's interface.
struct PeerFields {
  std::string name, type, domain, host;
  uint16_t port = 0;  // host byte order
  uint32_t interface_index = 0;
  std::string txt_bytes;
  std::vector<TxtItem> txt;  // txt_parse of txt_bytes
  std::vector<std::string> ipv4, ipv6;
};
PeerView *peer_view_new(PeerFields fields);
// Needs no lock. One view of an instance seen on several interfaces: the SRV and TXT of the
// first view, and the addresses of every view whose host is the first's (the others are a
// different device that happens to share the name). views is not empty.
PeerView *peer_view_merged(const std::vector<const PeerView *> &views);
// Needs no lock. The addresses of a view, each with its interface.
const std::vector<PeerAddress> &peer_view_addresses(const PeerView *view);
// Needs no lock. The same as the public table, ended by an entry without an address.
const lanpeek_peer_address *peer_view_address_table(const PeerView *view);
// Needs no lock. Which peer a view is a view of, for folding a queue of events: the instance
// and its domain, and its interface unless the view is of every interface.
std::string peer_view_identity(const PeerView *view);
// Needs no lock: whether a caller would see any difference between the two.
bool peer_view_same(const PeerView *a, const PeerView *b);
// Needs no lock. Why the peer of its last view went (a lanpeek_removed_reason), set once as
// the view is handed out with Removed; 0 before.
void peer_view_set_removed_reason(PeerView *view, int reason);
int peer_view_removed_reason(const PeerView *view);

enum class Event { Added, Changed, Removed, DaemonDown, DaemonUp };
// Called with engine_mutex() held: it may only queue. view (NULL for daemon events) is
// borrowed; take a reference to keep it.
using EmitFn = void (*)(void *sink, Event event, PeerView *view);
// Called with engine_mutex() held. Moves a peer's announced view in *slot to next (NULL: the
// peer is gone, filtered out or without a wanted address), taking next's reference, and tells
// the sink what callers would see: Added, Changed (only for a difference peer_view_same sees)
// or Removed, the last view carrying `reason` (a lanpeek_removed_reason). Every face's browse
// announces through it.
void view_advance(PeerView **slot, PeerView *next, EmitFn emit, void *sink, int reason = 0);

// Takes engine_mutex(). Returns the browse's id, or 0 with *error set.
uint64_t browse_start(const BrowseOptions &options, EmitFn emit, void *sink,
                      DNSServiceErrorType *error);
// Takes engine_mutex(). Nothing is emitted for the browse once it returns.
void browse_stop(uint64_t id);
// Takes engine_mutex(). The announced peers, each with a reference for the caller.
std::vector<PeerView *> browse_peers(uint64_t id);
// Takes engine_mutex(). Asks the announced peer of that interface and name whether it is still
// there (presence.h): kDNSServiceErr_NoSuchRecord when the browse has no such peer now,
// kDNSServiceErr_NoMemory when no socket could be opened.
DNSServiceErrorType browse_reconfirm(uint64_t id, uint32_t interface_index,
                                     const std::string &name);

// The handle face's limits (its policy record), documented for callers in the README. A browse
// that holds its most peers makes room for a newcomer by the least useful one (browse.cc,
// make_room).
constexpr size_t kMaxPeersPerBrowse = kHandlePolicy.max_peers;
// Resolves in flight; the rest wait their turn.
constexpr size_t kMaxResolvesPerBrowse = kHandlePolicy.max_in_flight;
constexpr guint kResolveTimeoutSeconds = kHandlePolicy.resolve_timeout_seconds;
constexpr guint kAddressTimeoutSeconds = kHandlePolicy.address_timeout_seconds;
// After the other family's answer.
constexpr guint kOtherFamilyGraceSeconds = kHandlePolicy.other_family_grace_seconds;
constexpr guint kRetryMaxSeconds = kHandlePolicy.browse_retry.max;
// After the daemon returns.
constexpr guint kStaleGraceSeconds = kHandlePolicy.stale_grace_seconds;
// Resolves kept open as watches, over every browse; peers beyond it change at their refresh.
constexpr size_t kMaxWatches = 256;
// Takes engine_mutex(). For tests; peers watched already keep their watches.
void set_watch_limit(size_t limit);
// Takes engine_mutex(). For tests: the most peers a browse of the handle face holds
// (kMaxPeersPerBrowse).
void set_peer_limit(size_t limit);

}  // namespace lanpeek_engine

#endif
