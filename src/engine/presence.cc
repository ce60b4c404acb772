// SPDX-License-Identifier: MIT
// Reconfirms and presence checks of a browse's peers (presence.h). Guarded by engine_mutex().
#include "engine/presence.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lanpeek_dnssd_ext.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dnswire.h"
#include "engine/browse_internal.h"
#include "lanpeek_presence.h"
#include "maincontext_extras.h"

namespace lanpeek_engine::browsing {

struct PresenceState {
  Peer *peer = nullptr;
  // Where the peer was last seen: its addresses, so that an absent peer can still be asked.
  std::vector<std::string> addresses;
  std::string host;
  dnswire::Name instance;     // its SRV is asked too: the host may answer for a service it withdrew
  unsigned next_address = 0;  // asked in turn, one query at a time
  // Presence checks.
  guint check_timer = 0;  // the next query, or the wait for its answer
  bool awaiting = false;  // a check's query is out
  bool slotted = false;   // the next query has its place under the rate cap
  gint64 check_sent = 0;
  unsigned misses = 0;
  // A reconfirm: queries still to send, and its verdict's timer.
  guint reconfirm_timer = 0, verdict_timer = 0;
  guint reconfirm_left = 0;
  bool absent = false;
  // The backend let the peer go while it answered our checks: it is ours alone to remove.
  bool withdrawn = false;
  int withdrawn_reason = 0;
  std::vector<uint16_t> ids;  // of the queries whose answer counts
};

namespace {

constexpr guint kSlotUs = G_USEC_PER_SEC / kPresenceQueriesPerSecond;

int s_socket[2] = {-1, -1};  // IPv4, IPv6
guint s_watch[2] = {0, 0};
size_t s_states = 0;
std::map<uint16_t, PresenceState *> s_by_id;
gint64 s_next_slot = 0;
PresenceStats s_stats;

// Called with engine_mutex() held. Milliseconds until the next query may leave, which it takes.
guint reserve_slot() {
  const gint64 now = g_get_monotonic_time();
  const gint64 slot = std::max(now, s_next_slot);
  s_next_slot = slot + kSlotUs;
  return static_cast<guint>((slot - now + 999) / 1000);
}

guint timeout_ms(guint ms, GSourceFunc fn, gpointer data) {
  return g_timeout_add_to_context(engine_context(), ms, fn, data);
}

gboolean socket_readable(GIOChannel *, GIOCondition, gpointer data);

// Called with engine_mutex() held.
bool socket_open(int slot) {
  if (s_socket[slot] >= 0)
    return true;
  const int family = slot == 0 ? AF_INET : AF_INET6;
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "No socket for presence checks: %s", g_strerror(errno));
    return false;
  }
  if (family == AF_INET6) {
    const int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Bound by the kernel to a port of its choosing: never 5353, so peers answer it directly.
  GIOChannel *channel = g_io_channel_unix_new(fd);
  s_watch[slot] = g_io_add_watch_to_context(engine_context(), channel, G_IO_IN, socket_readable,
                                            GINT_TO_POINTER(slot));
  g_io_channel_unref(channel);
  s_socket[slot] = fd;
  return true;
}

// Called with engine_mutex() held, when no peer is followed any more.
void sockets_close() {
  for (int slot = 0; slot < 2; ++slot) {
    if (s_socket[slot] < 0)
      continue;
    engine_source_remove(&s_watch[slot]);
    close(s_socket[slot]);
    s_socket[slot] = -1;
  }
}

// Needs no lock. The address of a view's text ("198.18.1.1", "fe80::1%eth0") at port 5353.
bool address_of(const std::string &text, uint32_t interface_index, sockaddr_storage *out,
                socklen_t *length) {
  memset(out, 0, sizeof *out);
  auto *in = reinterpret_cast<sockaddr_in *>(out);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(5353);
    *length = sizeof *in;
    return true;
  }
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
  const std::string bare = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) != 1)
    return false;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(5353);
  if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
    in6->sin6_scope_id = interface_index;
  *length = sizeof *in6;
  return true;
}

// Called with engine_mutex() held. An id no query of ours waits on, never 0.
uint16_t fresh_id() {
  for (;;) {
    const auto id = static_cast<uint16_t>(g_random_int_range(1, 65536));
    if (s_by_id.count(id) == 0)
      return id;
  }
}

// Called with engine_mutex() held. Forgets the ids the state's answers came by.
void drop_ids(PresenceState &s) {
  for (uint16_t id : s.ids) s_by_id.erase(id);
  s.ids.clear();
}

// Called with engine_mutex() held. One query for the host's address record, to the next of its
// addresses; false when it could not leave.
bool send_query(PresenceState &s) {
  if (s.addresses.empty() || s.host.empty())
    return false;
  const std::string &text = s.addresses[s.next_address++ % s.addresses.size()];
  sockaddr_storage to;
  socklen_t length = 0;
  dnswire::Name name;
  if (!address_of(text, s.peer->interface_index, &to, &length) ||
      !dnswire::name_from_text(s.host, &name))
    return false;
  const int slot = to.ss_family == AF_INET6 ? 1 : 0;
  if (!socket_open(slot))
    return false;
  dnswire::Writer w;
  const uint16_t id = fresh_id();
  w.set_id(id);
  if (!w.add_question(
          dnswire::Question{name, slot == 0 ? uint16_t{dnswire::kA} : uint16_t{dnswire::kAaaa},
                            dnswire::kClassIn, false}))
    return false;
  if (!s.instance.empty())
    w.add_question(dnswire::Question{s.instance, dnswire::kSrv, dnswire::kClassIn, false});
  const std::vector<uint8_t> &packet = w.finish();
  if (sendto(s_socket[slot], packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
             length) < 0) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "Presence query to %s not sent: %s", text.c_str(),
          g_strerror(errno));
  }
  // Unsent (no route, say) counts as unanswered: the peer is out of reach either way.
  s.ids.push_back(id);
  s_by_id[id] = &s;
  ++s_stats.sent;
  return true;
}

// Called with engine_mutex() held. Callers are told the peer went, and the backend asked to find
// out for itself. False when the peer is forgotten with its state (the backend has let it go).
bool mark_absent(PresenceState &s, int reason) {
  Peer &peer = *s.peer;
  if (s.withdrawn) {
    peer_remove(peer.browse, std::to_string(peer.interface_index) + "/" + peer.name,
                s.withdrawn_reason);
    return false;
  }
  if (s.absent)
    return true;
  s.absent = true;
  peer_update(peer, reason);
  lanpeek_dnssd_reconfirm_if_known(peer.interface_index, peer.name.c_str(), peer.type.c_str(),
                                   peer.domain.c_str());
  return true;
}

gboolean check_timeout(gpointer data);

// Called with engine_mutex() held. The next check, an interval after the last one left.
void check_arm(PresenceState &s, guint after_ms) {
  engine_source_remove(&s.check_timer);
  s.slotted = false;
  s.check_timer = timeout_ms(after_ms, check_timeout, &s);
}

guint check_interval(const PresenceState &s) {
  const guint interval = s.peer->browse->options.presence_interval_ms;
  return interval != 0 ? interval : kAbsentCheckMs;
}

// Called with engine_mutex() held. An address the peer has just asserted to us stays the host's at
// least as long as the checks would take to find it gone: a daemon's cache that missed its
// refresh on a lossy LAN does not take it away while the peer answers.
void hold_address(Peer &peer, const dnswire::Record &r) {
  const int family = r.type == dnswire::kA ? AF_INET : AF_INET6;
  HostRecord *host = peer.hosts[family_slot(family)];
  const guint interval = peer.browse->options.presence_interval_ms;
  if (host == nullptr || interval == 0 || r.data.size() != (family == AF_INET ? 4u : 16u))
    return;
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family, r.data.data(), text, sizeof text);
  const guint hold_s = (interval * peer.browse->options.presence_misses + kCheckWaitMs) / 1000 + 1;
  const gint64 until = g_get_monotonic_time() + gint64{hold_s} * G_USEC_PER_SEC;
  for (Address &a : host->addresses) {
    // Only one known already, by its text without a scope.
    if (a.text.substr(0, a.text.find('%')) != text || a.expires_at >= until)
      continue;
    engine_source_remove(&a.expiry);
    a.expiry = engine_timeout_add(hold_s, expiry_timeout, &a);
    a.expires_at = until;
  }
}

// Called with engine_mutex() held. What the state's owner hears of an answer.
void answered(PresenceState &s) {
  ++s_stats.answered;
  drop_ids(s);
  s.misses = 0;
  s.reconfirm_left = 0;
  engine_source_remove(&s.reconfirm_timer);
  engine_source_remove(&s.verdict_timer);
  if (s.awaiting) {
    s.awaiting = false;
    const gint64 waited = (g_get_monotonic_time() - s.check_sent) / 1000;
    const gint64 interval = check_interval(s);
    check_arm(s, static_cast<guint>(std::max<gint64>(interval - waited, 0)));
  }
  Peer &peer = *s.peer;
  if (s.absent) {
    s.absent = false;
    peer_update(peer);
  }
  // A peer followed only for a reconfirm, answered, needs nothing more.
  if (peer.browse->options.presence_interval_ms == 0)
    presence_forget(peer);
}

// Runs on the engine thread; takes engine_mutex(). A check's query is due, or its answer is late.
gboolean check_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto &s = *static_cast<PresenceState *>(data);
  s.check_timer = 0;
  const guint interval = check_interval(s);
  const guint wait = std::min(kCheckWaitMs, interval);
  if (s.awaiting) {
    s.awaiting = false;
    drop_ids(s);
    const unsigned limit = s.peer->browse->options.presence_misses;
    if (++s.misses >= limit && s.peer->browse->options.presence_interval_ms != 0 &&
        !mark_absent(s, LANPEEK_REMOVED_PRESENCE_CHECK))
      return G_SOURCE_REMOVE;
    check_arm(s, interval - wait);
    return G_SOURCE_REMOVE;
  }
  if (!s.slotted) {
    if (const guint delay = reserve_slot(); delay > 0) {
      ++s_stats.deferred;
      s.check_timer = timeout_ms(delay, check_timeout, &s);
      s.slotted = true;
      return G_SOURCE_REMOVE;
    }
  }
  s.slotted = false;
  if (s.reconfirm_left == 0 && s.verdict_timer == 0)
    drop_ids(s);  // an answer to an older check is late: it counts no more
  s.awaiting = send_query(s);
  s.check_sent = g_get_monotonic_time();
  s.check_timer = timeout_ms(s.awaiting ? wait : interval, check_timeout, &s);
  return G_SOURCE_REMOVE;
}

gboolean reconfirm_timeout(gpointer data);

// Called with engine_mutex() held.
void reconfirm_next(PresenceState &s) {
  if (s.reconfirm_left == 0)
    return;
  --s.reconfirm_left;
  send_query(s);
  if (s.reconfirm_left > 0)
    s.reconfirm_timer =
        timeout_ms(std::max(kReconfirmSpacingMs, reserve_slot()), reconfirm_timeout, &s);
}

// Runs on the engine thread; takes engine_mutex().
gboolean reconfirm_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto &s = *static_cast<PresenceState *>(data);
  s.reconfirm_timer = 0;
  reconfirm_next(s);
  return G_SOURCE_REMOVE;
}

// Runs on the engine thread; takes engine_mutex(). The reconfirm had no answer.
gboolean verdict_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto &s = *static_cast<PresenceState *>(data);
  s.verdict_timer = 0;
  engine_source_remove(&s.reconfirm_timer);
  s.reconfirm_left = 0;
  if (!mark_absent(s, LANPEEK_REMOVED_RECONFIRM))
    return G_SOURCE_REMOVE;
  // Asked on, so that it is found again if it answers before the backend lets it go.
  if (s.check_timer == 0)
    check_arm(s, check_interval(s));
  return G_SOURCE_REMOVE;
}

// Called with engine_mutex() held. The answer, if it is one to a query of ours: an mDNS response
// from the address asked, with the id asked, naming the host asked about.
void take_answer(const uint8_t *data, size_t size, const sockaddr_storage &from) {
  dnswire::Message m;
  if (size < 12 || dnswire::parse(data, size, &m) != dnswire::ParseError::none || !m.response())
    return;
  auto it = s_by_id.find(m.id);
  if (it == s_by_id.end())
    return;
  PresenceState &s = *it->second;
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(from);
    if (ntohs(in.sin_port) != 5353)
      return;
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(from);
    if (ntohs(in6.sin6_port) != 5353)
      return;
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  const bool from_peer = std::any_of(s.addresses.begin(), s.addresses.end(), [&](const auto &a) {
    return a.substr(0, a.find('%')) == text;
  });
  dnswire::Name host;
  if (!from_peer || !dnswire::name_from_text(s.host, &host))
    return;
  bool names_host = false, names_instance = false;
  for (const dnswire::Record &r : m.answers) {
    if ((r.type == dnswire::kA || r.type == dnswire::kAaaa) && dnswire::name_equal(r.name, host)) {
      names_host = true;
      hold_address(*s.peer, r);
    }
    names_instance |=
        r.type == dnswire::kSrv && !s.instance.empty() && dnswire::name_equal(r.name, s.instance);
  }
  // A peer the backend withdrew is kept only for its service's own answer.
  if (s.withdrawn ? names_instance : names_host || names_instance)
    answered(s);
}

// Runs on the engine thread; takes engine_mutex().
gboolean socket_readable(GIOChannel *, GIOCondition, gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  const int slot = GPOINTER_TO_INT(data);
  uint8_t buffer[9000];
  // A bounded turn, so that a flood of datagrams cannot hold the engine thread.
  for (int i = 0; i < 64 && s_socket[slot] >= 0; ++i) {
    sockaddr_storage from;
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(s_socket[slot], buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0)
      break;
    take_answer(buffer, static_cast<size_t>(n), from);
  }
  return G_SOURCE_CONTINUE;
}

// Called with engine_mutex() held. The peer's state, made on first use; its addresses brought up to
// date from what callers were last told.
PresenceState &state_of(Peer &peer) {
  if (peer.presence == nullptr) {
    peer.presence = new PresenceState;
    peer.presence->peer = &peer;
    ++s_states;
  }
  PresenceState &s = *peer.presence;
  if (peer.view != nullptr) {
    const lanpeek_peer *pub = peer_view_public(peer.view);
    s.addresses.clear();
    for (const char *const *a = pub->ipv4; *a != nullptr; ++a) s.addresses.emplace_back(*a);
    for (const char *const *a = pub->ipv6; *a != nullptr; ++a) s.addresses.emplace_back(*a);
    s.host = pub->host;
  }
  if (s.instance.empty()) {
    std::string type = peer.type;
    if (!type.empty() && type.back() == '.')
      type.pop_back();
    dnswire::Name name;
    if (dnswire::name_from_text(type + "." + peer.domain, &name)) {
      name.insert(name.begin(), peer.name);
      if (dnswire::name_valid(name))
        s.instance = std::move(name);
    }
  }
  return s;
}

}  // namespace

int removal_reason(uint32_t interface_index) {
  switch (lanpeek_dnssd_removal_reason_if_known()) {
    case LANPEEK_DNSSD_REMOVAL_GOODBYE:
      return LANPEEK_REMOVED_GOODBYE;
    case LANPEEK_DNSSD_REMOVAL_EXPIRED:
      return LANPEEK_REMOVED_EXPIRED;
    case LANPEEK_DNSSD_REMOVAL_RECONFIRM:
      return LANPEEK_REMOVED_RECONFIRM;
    case LANPEEK_DNSSD_REMOVAL_INTERFACE:
      return LANPEEK_REMOVED_INTERFACE_GONE;
    case LANPEEK_DNSSD_REMOVAL_UNANSWERED:
      return LANPEEK_REMOVED_UNANSWERED;
    default:
      break;
  }
  // A daemon that does not say: an interface gone, or without its link, is the likely cause.
  char name[IF_NAMESIZE];
  if (interface_index == 0)
    return LANPEEK_REMOVED_UNKNOWN;
  if (if_indextoname(interface_index, name) == nullptr)
    return LANPEEK_REMOVED_INTERFACE_GONE;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return LANPEEK_REMOVED_UNKNOWN;
  ifreq request{};
  g_strlcpy(request.ifr_name, name, sizeof request.ifr_name);
  const bool down = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (!(request.ifr_flags & IFF_UP) || !(request.ifr_flags & IFF_RUNNING));
  close(fd);
  return down ? LANPEEK_REMOVED_INTERFACE_GONE : LANPEEK_REMOVED_UNKNOWN;
}

bool presence_reconfirm(Peer &peer) {
  PresenceState &s = state_of(peer);
  if (!socket_open(0)) {
    if (s.check_timer == 0)
      presence_forget(peer);
    return false;
  }
  if (s.verdict_timer != 0)
    return true;  // one is under way
  s.reconfirm_left = kReconfirmQueries;
  // Under the same cap as the checks: many reconfirms at once take their turns, and each
  // verdict waits as long as its own first query did.
  const guint delay = reserve_slot();
  if (delay == 0)
    reconfirm_next(s);
  else
    s.reconfirm_timer = timeout_ms(delay, reconfirm_timeout, &s);
  s.verdict_timer = timeout_ms(kReconfirmWaitMs + delay, verdict_timeout, &s);
  return true;
}

void presence_follow(Peer &peer) {
  if (peer.browse->options.presence_interval_ms == 0 || peer.view == nullptr)
    return;
  PresenceState &s = state_of(peer);
  if (s.check_timer == 0)
    check_arm(s, check_interval(s));
}

void presence_forget(Peer &peer) {
  PresenceState *s = peer.presence;
  if (s == nullptr)
    return;
  drop_ids(*s);
  engine_source_remove(&s->check_timer);
  engine_source_remove(&s->reconfirm_timer);
  engine_source_remove(&s->verdict_timer);
  delete s;
  peer.presence = nullptr;
  if (--s_states == 0)
    sockets_close();
}

bool presence_absent(const Peer &peer) {
  return peer.presence != nullptr && peer.presence->absent;
}

bool presence_hold(Peer &peer, int reason) {
  if (peer.browse->options.presence_interval_ms == 0 || peer.view == nullptr ||
      reason == LANPEEK_REMOVED_GOODBYE || reason == LANPEEK_REMOVED_INTERFACE_GONE ||
      peer.presence == nullptr || peer.presence->absent || peer.presence->misses > 0)
    return false;
  PresenceState &s = *peer.presence;
  s.withdrawn = true;
  s.withdrawn_reason = reason;
  return presence_reconfirm(peer);
}

void presence_reported(Peer &peer) {
  if (peer.presence != nullptr)
    peer.presence->withdrawn = false;
}

PresenceStats presence_stats() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return s_stats;
}

}  // namespace lanpeek_engine::browsing
