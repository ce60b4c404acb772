/* SPDX-License-Identifier: MIT */
/**
 * @file lanpeek_presence.h
 * @brief Whether a browser's peer is still there: why a peer was removed, and asking a peer
 *        at once rather than waiting for its records to expire (since 1.2).
 *
 * A peer that goes without a goodbye (power cut, cable pulled) stays listed until its records
 * expire, which for an address record is two minutes and through a daemon often longer. A
 * caller that doubts a peer asks with lanpeek_browser_reconfirm(); one that wants to know
 * within seconds, all the time, sets lanpeek_browser_options::presence_interval_ms. Either
 * way the library asks the peer itself for its address record, by a unicast query to the
 * peer's own address (RFC 6762 section 5.5, answered directly, so multicast loss on the LAN
 * does not count as silence), and removes it with ::LANPEEK_REMOVED_RECONFIRM or
 * ::LANPEEK_REMOVED_PRESENCE_CHECK when it does not answer. A peer so removed that answers
 * again, or that the backend reports anew, is added again.
 */
#ifndef LANPEEK_PRESENCE_H
#define LANPEEK_PRESENCE_H

#include "lanpeek_browser.h"

LANPEEK_BEGIN_DECLS

/** @brief Why a peer was removed, as lanpeek_peer_removed_reason() tells it. */
typedef enum lanpeek_removed_reason {
  /** Not removed (a view that is not the last of a removed peer), or nobody said why (the
   *  daemon withdrew it without a cause, it no longer passes the filters, a full browser made
   *  room, the daemon did not report it again after its return). */
  LANPEEK_REMOVED_UNKNOWN = 0,
  /** The peer said goodbye (its records with a TTL of 0). */
  LANPEEK_REMOVED_GOODBYE = 1,
  /** Its records were not refreshed within their TTL. */
  LANPEEK_REMOVED_EXPIRED = 2,
  /** It did not answer the queries of lanpeek_browser_reconfirm(). */
  LANPEEK_REMOVED_RECONFIRM = 3,
  /** It missed lanpeek_browser_options::presence_misses presence checks in a row. */
  LANPEEK_REMOVED_PRESENCE_CHECK = 4,
  /** The interface it was seen on went away or lost its link. */
  LANPEEK_REMOVED_INTERFACE_GONE = 5,
  /** Queries for its records went unanswered twice while the LAN was asking for them
   *  (RFC 6762 section 10.5), before their TTL ran out. */
  LANPEEK_REMOVED_UNANSWERED = 6
} lanpeek_removed_reason;

/**
 * @brief Why the peer of this view was removed.
 * @param peer The view a ::LANPEEK_EVENT_REMOVED callback got (or a reference kept of it).
 * @return The reason; ::LANPEEK_REMOVED_UNKNOWN for NULL and for a view that was not the last
 *         one of a removed peer.
 */
LANPEEK_API_1_2 lanpeek_removed_reason lanpeek_peer_removed_reason(const lanpeek_peer *peer);

/**
 * @brief A fixed name for a reason, as the command's output and its JSON write it:
 *        "unknown", "goodbye", "expired", "reconfirm", "presence-check", "interface-gone",
 *        "unanswered".
 * @param reason A ::lanpeek_removed_reason.
 * @return A static string, "unknown" for a value it does not know; never NULL.
 */
LANPEEK_API_1_2 const char *lanpeek_removed_reason_name(int reason);

/**
 * @brief Asks whether a peer is still there, as a caller does that failed to reach it.
 *
 * The library asks the peer's host for its address record, directly at each of the peer's
 * addresses, three times within a second, and asks the backend to reconfirm the peer's
 * records where it can. If nothing answers within 1.5 s the peer is removed
 * (::LANPEEK_EVENT_REMOVED, ::LANPEEK_REMOVED_RECONFIRM); an answer keeps it and nothing is
 * told. A reconfirm of a peer that is being reconfirmed already does nothing more.
 *
 * @param browser The browser; not NULL (a critical, and FALSE is returned).
 * @param peer    A view of one of its mDNS peers, from a callback or lanpeek_browser_peers();
 *                its name, interface and addresses identify the peer.
 * @param error   Where a failure is told, or NULL.
 * @return TRUE when the peer is being asked; FALSE with @p error set:
 *         ::LANPEEK_ERROR_INVALID_ARGUMENT when the browser has no such mDNS peer now (a
 *         unicast peer, one removed already), ::LANPEEK_ERROR_NO_RESOURCES when no socket
 *         could be opened.
 */
LANPEEK_API_1_2 gboolean lanpeek_browser_reconfirm(lanpeek_browser *browser,
                                                   const lanpeek_peer *peer, GError **error);

LANPEEK_END_DECLS

#endif
