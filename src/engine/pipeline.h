// SPDX-License-Identifier: MIT
// The steps of discovery that every face takes the same way, whatever its policy.
//
// Two faces browse: the browser handles (browse*.cc: a browse per handle, peers shared per
// host, events) and the singleton's run (discovery_run.cc: one browse, a peer cache read by
// snapshots). Beneath their different records they share one machinery:
//   - a request: a DNS-SD ref whose socket a watch polls on the engine context, an optional
//     deadline, released watch first, then channel, then ref;
//   - the stale-source rule: a source removed while its callback waited for the face's lock is
//     dispatched once more, and then whatever it refers to is gone;
//   - the resolve step: the reply's host, port and TXT read once (txt_parse), the face's filter
//     applied to that reading;
//   - the address step: an IPv4 address the resolver found with the service is taken when it
//     is routable, a link-local one (or none) leaves it to DNSServiceGetAddrInfo, routable
//     addresses win over link-local ones, and a time to live of 0 refreshes after 1 s, not in a
//     loop;
//   - doubling back-offs, from a first delay up to a cap.
// What differs is policy, each face's record in policy.h, and its lock (engine_mutex() for handles,
// s_discovery_mutex for the singleton), its limits (32 resolves in flight per browser and 256
// watches, against 256 outstanding requests per run with a 2 s give-way and 16,384 waiting
// instances newest first), its back-offs (browse 1 to 30 s for handles, 1 to 32 s for the
// singleton; resolves again after 2 to 64 s), its time-outs (10 s for resolves and address
// queries, against 240 s for the singleton's address queries), how it refreshes (80% of the TTL
// and expiry at 100%, against a refresh at the TTL that defers 5 s when there is no room), the
// singleton's 600 s idle browse restart and restart on an address change, and its log lines.
#ifndef LANPEEK_ENGINE_PIPELINE_H
#define LANPEEK_ENGINE_PIPELINE_H

#include <dns_sd.h>
#include <glib.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/txt.h"

namespace lanpeek_engine {

// ---- requests

struct Request;
// Called with engine_mutex() held when the ref's socket fails or DNSServiceProcessResult
// returns error (kDNSServiceErr_ServiceNotRunning for a hung-up socket). Must free request.
using RequestLost = void (*)(Request *request, DNSServiceErrorType error);

// Every request of every face. The engine's own (request_new in engine.h) are dispatched under
// engine_mutex() and report through lost; a face with a lock of its own watches the ref with
// its own dispatch (request_watch_with) and leaves lost, owner and tag to itself.
struct Request {
  DNSServiceRef ref = nullptr;
  GIOChannel *channel = nullptr;
  GMainContext *context = nullptr;  // where watch and timeout are
  guint watch = 0;
  guint timeout = 0;
  RequestLost lost = nullptr;
  void *owner = nullptr;
  int tag = 0;
  std::string host;  // address queries: the host asked for
};

constexpr GIOCondition kRequestConditions =
    static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL);

// Called with the lock of the request's face held. Hands the ref over to the request, whose
// watch on context calls dispatch with data whenever the ref's socket is readable or fails.
void request_watch_with(Request *request, GMainContext *context, DNSServiceRef ref,
                        GIOFunc dispatch, gpointer data);
// Called with the lock of the request's face held. Ends the watch and the timeout before
// the socket they poll, and deallocates the ref; the record itself stays its owner's.
void request_close(Request *request);

// Needs no lock. What a watch callback found on the ref's socket.
enum class Activity {
  Replied,  // replies were delivered; the handler may have ended the request (source_is_stale)
  Broken,   // the socket hung up or failed; nothing was read
  Failed,   // DNSServiceProcessResult returned *error and the request is still there
};
// Called with the face's lock held, from the request's watch once its source is known live.
Activity request_process(DNSServiceRef ref, GIOCondition condition, DNSServiceErrorType *error);

// ---- sources

// Called with the face's lock held, from a source callback: true when the source was removed
// while its callback waited for the lock (whatever it refers to may be gone, and a ref address
// may already belong to a newer request).
bool source_is_stale();
// Called with the lock that guards *id held.
void source_remove(GMainContext *context, guint *id);

// Needs no lock. The delay to arm after last (0: none armed yet): first, then doubled up to max.
inline guint backoff_next(guint last, guint first, guint max) {
  return last == 0 ? first : MIN(last * 2, max);
}

// ---- the retry loop of every face: back off, cut short when the daemon returns

// Called with the lock that guards *source and *backoff held. Unless a retry is armed, arms
// fn(data) on context after the next wait: first seconds, then doubled up to max (backoff
// NULL: first every time, a fixed interval). Returns the wait, or 0 when one was armed
// already. The timer's callback clears *source when it ends the timer.
guint retry_arm(GMainContext *context, guint *source, guint *backoff, guint first, guint max,
                GSourceFunc fn, gpointer data);
// Called with that lock held, on the context's thread, when the daemon is back: a retry that
// waits is cancelled and true returned, so that the caller starts again now instead of at the
// end of the wait. The back-off stays, should that start fail too.
bool retry_cut_short(GMainContext *context, guint *source);

// ---- the resolve step

// What a resolve reply says about an instance, read once.
struct Resolved {
  std::string host;
  uint16_t port = 0;  // host byte order
  std::string txt_bytes;
  std::vector<TxtItem> txt;
  bool txt_truncated = false;  // the last item ran past the end and is not in txt
  bool wanted = false;         // whether the face's filter takes it
};
// Needs no lock (the filter is its caller's).
Resolved resolve_read(const PeerFilter &filter, const char *host, uint16_t port_network_order,
                      uint16_t txt_len, const unsigned char *txt);

// Called with the face's lock held. Resolves the instance; first_answer_only for a caller that
// ends the resolve at its first answer, which the backend may then serve more cheaply. With
// shared, a connection (DNSServiceCreateConnection), the ref is made to reply through it.
DNSServiceErrorType resolve_begin(DNSServiceRef *ref, uint32_t interface_index, const char *name,
                                  const char *type, const char *domain, bool first_answer_only,
                                  DNSServiceResolveReply reply, void *context,
                                  DNSServiceRef shared = nullptr, DNSServiceFlags route = 0);

// ---- the address step

// Inside the callback of a resolve: the routable IPv4 address the resolver found with the
// service, and its time to live; false for a link-local one or none, which is left to the
// address query (it finds every address and puts routable ones first).
bool resolver_routable_ipv4(struct in_addr *address, uint32_t *ttl);
// Needs no lock. Seconds to keep an address of that time to live before asking again: a zero
// time to live would re-arm a refresh for "now" on every answer and spin the engine thread.
inline guint address_ttl_seconds(uint32_t ttl) {
  return ttl < 1 ? 1 : ttl;
}
// Needs no lock. The IPv4 address of an answer in network byte order; false for another family.
bool sockaddr_ipv4(const struct sockaddr *address, uint32_t *network_order);
// Called with the face's lock held. Asks for the host's addresses of one family (AF_INET or
// AF_INET6) on the interface (0: all).
DNSServiceErrorType address_query_begin(DNSServiceRef *ref, uint32_t interface_index, int family,
                                        const char *host, DNSServiceGetAddrInfoReply reply,
                                        void *context, DNSServiceRef shared = nullptr,
                                        DNSServiceFlags route = 0);

}  // namespace lanpeek_engine

#endif
