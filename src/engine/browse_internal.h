// SPDX-License-Identifier: MIT
// The records of the handle face's browse pipeline and the steps its files share: browse.cc
// (browses, the peer cap, the daemon going and coming back), browse_resolve.cc (resolves and
// peer views), browse_address.cc (per-host address queries, refresh and expiry),
// browse_instance.cc (one view of an instance over its interfaces). Everything
// here is guarded by engine_mutex().
#ifndef LANPEEK_ENGINE_BROWSE_INTERNAL_H
#define LANPEEK_ENGINE_BROWSE_INTERNAL_H

#include <sys/socket.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/waiting.h"

namespace lanpeek_engine::browsing {

enum Tag { kBrowseTag = 1, kResolveTag, kAddressTag };

struct Browse;
struct Peer;
struct HostRecord;
struct PresenceState;

struct Address {
  std::string text;
  bool link_local = false;
  guint expiry = 0;
  gint64 expires_at = 0;  // monotonic µs of the expiry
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
  DNSServiceFlags route = 0;     // LANPEEK_DNSSD_ROUTE_* of the browses that share it
  Request *query = nullptr;      // while asking
  bool fresh = false;            // answered since the last refresh: a peer joining needs no query
  std::list<Address> addresses;  // a list: timers hold pointers to its elements
  guint refresh = 0;
  std::vector<Peer *> peers;
  int gone_reason = 0;  // why the backend withdrew an address of the batch being read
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
  PresenceState *presence = nullptr;          // while reconfirmed or checked (presence.h)
};

// An instance name of a browse that shows one peer per name: the interfaces that have a Peer
// of that name, and the view callers were last told, folded from theirs.
struct Instance {
  std::set<uint32_t> interfaces;
  PeerView *view = nullptr;
};

struct Browse {
  uint64_t id = 0;
  BrowseOptions options;
  const BrowsePolicy *policy = nullptr;  // the face's; never NULL once started
  EmitFn emit = nullptr;
  void *sink = nullptr;
  Request *browse = nullptr;
  std::map<std::string, Peer> peers;  // "interface/name"; a map, so Peer pointers stay valid
  WaitingSet waiting{};               // peers waiting for a resolve slot, by key
  std::map<std::string, Instance> instances;  // by name; none with options.per_interface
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
extern std::map<std::string, HostRecord> s_hosts;  // by key; a map, so records stay where they are
// Resolves kept open after their answer, over every browse. Each is a daemon object for as long
// as its peer lives, so they are bounded well below the client's share of the daemon.
extern size_t s_watches;
extern size_t s_watch_limit;
// The handle face's policy as the test hooks have set it; browses without one of their own.
extern BrowsePolicy s_handle_policy;

// Called with engine_mutex() held. The connection that browses, resolves and address queries reply
// through, so that the descriptors polled stay few however many peers the LAN has.
DNSServiceRef engine_connection();
// Called with engine_mutex() held. Watches a request's ref: through the shared connection it came
// from, or with a watch of its own.
void engine_watch(Request *request, DNSServiceRef ref, DNSServiceRef shared);

// Called with engine_mutex() held.
void emit(Browse *browse, Event event, PeerView *view);

// Called with engine_mutex() held. Which family slot an address query of this family uses.
int family_slot(int family);

// Called with engine_mutex() held.
bool family_wanted(const Browse *browse, int family);

// Called with engine_mutex() held. A new view of the peer as it stands, or NULL when callers should
// not see it (not resolved, filtered out, or no address of a wanted family).
PeerView *view_of(const Peer &peer);

// Called with engine_mutex() held. Tells callers what changed about the peer since they last heard;
// a removal that follows is for reason (a lanpeek_removed_reason).
void peer_update(Peer &peer, int reason = 0);

// Called with engine_mutex() held. Without per_interface, a Peer's view is its interface's part of
// its instance's: the new Peer joins its instance, a Peer that goes leaves it, and a change to
// one is told as a change to the instance.
void instance_join(Browse *browse, const Peer &peer);
void instance_leave(Browse *browse, const std::string &name, uint32_t interface_index,
                    int reason = 0);
void instance_update(Browse *browse, const std::string &name, int reason = 0);
// Called with engine_mutex() held. The instances' views that callers know, each with a reference.
std::vector<PeerView *> instance_views(const Browse *browse);
// Called with engine_mutex() held, when the browse ends: drops every view without an event.
void instances_clear(Browse *browse);

// Called with engine_mutex() held. Tells every peer of the host what changed.
void host_update_peers(HostRecord &host, int reason = 0);

// Called with engine_mutex() held. The peer lets go of its host record of that slot; the last peer
// to let go ends the record's query and timers.
void host_release(Peer &peer, int slot);

// Called with engine_mutex() held. Ends the resolve in flight (or the wait for one) of the peer.
void resolve_end(Peer &peer);

// Called with engine_mutex() held. Ends every request and timer of the peer; its view stays.
void peer_quiesce(Peer &peer);

// Called with engine_mutex() held. Tells callers the peer is gone (if they knew it), for reason (a
// lanpeek_removed_reason), and forgets it.
void peer_remove(Browse *browse, const std::string &key, int reason = 0);

// Called with engine_mutex() held, as a Request's lost handler.
void request_lost(Request *request, DNSServiceErrorType error);

// Runs on the engine thread; takes engine_mutex().
gboolean resolve_timeout(gpointer data);

// Called with engine_mutex() held. Starts the resolve now, or queues the peer for a slot.
void resolve_start(Browse *browse, Peer &peer, const std::string &key);

// Called with engine_mutex() held, once the first answer of the peer's resolve is complete. The
// resolve stays open as the peer's watch, which answers again as soon as its SRV or TXT record
// changes; without room for one more watch it ends, and the peer's refresh resolves again.
// A peer that the filters turn away takes no watch: the room is for peers callers see.
void resolve_settle(Peer &peer);

// Called with engine_mutex() held.
void pump_resolves(Browse *browse);

// Runs on the engine thread; takes engine_mutex().
gboolean address_timeout(gpointer data);

// Called with engine_mutex() held. Asks for the host's addresses of its family.
DNSServiceErrorType host_query_start(HostRecord &host);

// Called with engine_mutex() held. The peer joins the record of its current host for the family.
HostRecord &host_join(Peer &peer, int family);

// Called with engine_mutex() held. The peer joins the record of its current host for the family,
// which asks the daemon unless it is asking already or has answered since its last refresh.
void address_start(Browse *browse, Peer &peer, int family);

// Called with engine_mutex() held, once the host has addresses of its family. Our client answers
// nothing for a family the host has no records of: once one family has answered, the other
// gets a short grace instead of holding a daemon object for the whole time-out (an IPv4-only
// LAN would otherwise keep one open per host).
void other_family_grace(const HostRecord &host);

// Called with engine_mutex() held. The address is the host's for ttl seconds: RFC 6762 section 5.2,
// ask again at 80% of the TTL, forget at 100% (or, for a face that refreshes at the TTL, ask
// again then and keep the address until an answer replaces it).
void address_seen(HostRecord &host, const std::string &text, bool link_local, uint32_t ttl);

// Called with engine_mutex() held, inside the callback of a resolve. A routable IPv4 address that
// came with the answer is the host's at once, and the query still asks for every other one; a
// link-local one (or none) is left to the query, which puts routable ones first.
bool address_from_resolve(Peer &peer);

// Called with engine_mutex() held. from_resolve: inside the callback of the peer's resolve.
void addresses_start(Browse *browse, Peer &peer, bool from_resolve = false);

// Runs on the engine thread; takes engine_mutex(). The host's records are about to expire: its
// peers resolve again, and the first answer asks for the addresses again.
gboolean refresh_timeout(gpointer data);

// Runs on the engine thread; takes engine_mutex(). An address not confirmed within its TTL is gone.
gboolean expiry_timeout(gpointer data);

// Called with engine_mutex() held, from the dispatch of a resolve.
void resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                   const char *, const char *host, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt, void *context);

// Needs no lock. The text of an address of the wanted family, with the scope of an IPv6
// link-local one; false for anything else.
bool address_text(const struct sockaddr *sa, int family, uint32_t interface_index,
                  std::string *text, bool *link_local);

// Called with engine_mutex() held, from the dispatch of an address query.
void address_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const char *, const struct sockaddr *address,
                   uint32_t ttl, void *context);

// Called with engine_mutex() held. A peer that has had its turn and gives callers nothing: resolved
// but filtered out or without any address, or unresolved with nothing asked any more.
bool gives_nothing(const Peer &peer);

// Called with engine_mutex() held. One line a minute at most while the cap is met.
void note_full(Browse *browse, bool evicted);

// Called with engine_mutex() held, when the browse holds its most peers and one more comes: makes
// room for it by the least useful peer, so that a host that floods the LAN with services
// cannot keep a real peer out. First the oldest peer that gave callers nothing; else the
// newest peer of the host holding the most, when it holds more than its share (the newcomer's
// host, not known yet, counting as one more). False when nobody holds more than a share.
bool make_room(Browse *browse);

// Called with engine_mutex() held.
void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const char *name, const char *regtype,
                  const char *domain, void *context);

// Called with engine_mutex() held.
DNSServiceErrorType browse_begin(Browse *browse);

// Runs on the engine thread; takes engine_mutex().
gboolean stale_timeout(gpointer data);

// Called with engine_mutex() held, with no retry armed: the browse starts again now.
void retry_now(void *data);

// Called with engine_mutex() held, on the engine thread: the daemon is back, so a browse waiting
// out its back-off need not wait for the rest of it.
void browse_daemon_back(void *data);

// Called with engine_mutex() held. The policy's browse back-off (1, 2, 4 ... 30 s for handles).
void schedule_retry(Browse *browse);

// Called with engine_mutex() held. Everything asked of the daemon is gone with it; the peers stay.
void daemon_down(Browse *browse);

// Called with engine_mutex() held, when the shared connection fails (a client whose connection is a
// socket to its daemon): every browse has lost what it asked through it.
void connection_broken();

}  // namespace lanpeek_engine::browsing

#endif
