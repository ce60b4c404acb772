// SPDX-License-Identifier: MIT
// Whether a browse's peers are still there, asked of the peers themselves rather than of the
// backend's cache: a unicast query for the peer's address record, sent to the peer's own
// address from a port of our own (RFC 6762 sections 5.5 and 6.7: the answer comes straight
// back, so it is neither lost with multicast nor answered from a daemon's cache). A reconfirm
// asks three times within a second; presence checks ask once per interval. A peer that does
// not answer is absent: callers are told it went, the backend is asked to reconfirm it where
// it can, and the peer is asked on at its interval (or every kAbsentCheckMs), so that one that
// answers again, before the backend has let it go, is added again. Guarded by engine_mutex().
#ifndef LANPEEK_ENGINE_PRESENCE_H
#define LANPEEK_ENGINE_PRESENCE_H

#include <glib.h>

#include <cstdint>

namespace lanpeek_engine::browsing {

struct Peer;

// A process asks at most this many queries a second, whatever the number of peers.
constexpr unsigned kPresenceQueriesPerSecond = 100;
constexpr guint kReconfirmQueries = 3;
constexpr guint kReconfirmSpacingMs = 500;
constexpr guint kReconfirmWaitMs = 1500;  // from the first query to the verdict
constexpr guint kCheckWaitMs = 1000;      // a check's answer, at most (or its interval)
constexpr guint kAbsentCheckMs = 5000;    // an absent peer of a browse without checks
constexpr guint kMinPresenceIntervalMs = 500;
constexpr unsigned kDefaultPresenceMisses = 3;
constexpr unsigned kMaxPresenceMisses = 10;

// Called with engine_mutex() held, inside the callback of a browse or address reply that removes
// something: why it went (a lanpeek_removed_reason), from the backend where it says, else from
// the state of the interface it was on.
int removal_reason(uint32_t interface_index);

// Called with engine_mutex() held. Asks the peer now; false when no socket could be opened.
bool presence_reconfirm(Peer &peer);
// Called with engine_mutex() held, after every change of the peer's view: a peer callers see
// is checked at its browse's interval, if it has one.
void presence_follow(Peer &peer);
// Called with engine_mutex() held, before the peer is forgotten.
void presence_forget(Peer &peer);
// Called with engine_mutex() held. The peer did not answer and has not answered since: callers
// should not see it.
bool presence_absent(const Peer &peer);
// Called with engine_mutex() held, when the backend withdraws the peer for `reason` (a
// lanpeek_removed_reason). A peer of a browse with presence checks that answered them is not
// removed on the word of a cache that may have lost its records to a lossy LAN: it is
// reconfirmed, and removed (and forgotten) only if it does not answer. True when it is held so.
bool presence_hold(Peer &peer, int reason);
// Called with engine_mutex() held, when the backend reports the peer (again).
void presence_reported(Peer &peer);

// Takes engine_mutex(). For tests: queries sent and answers taken since the start.
struct PresenceStats {
  uint64_t sent = 0, answered = 0, deferred = 0;
};
PresenceStats presence_stats();

}  // namespace lanpeek_engine::browsing

#endif
