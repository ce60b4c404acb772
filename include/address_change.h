/* SPDX-License-Identifier: MIT */
/**
 * @file address_change.h
 * @brief Address-added events of the active network device.
 *
 * The events come from the platform's network library, on its event thread. Discovery keeps
 * a subscription of its own (lanpeek_init() subscribes, lanpeek_destroy() unsubscribes), apart
 * from the host's one made here (one for IPv4, one for IPv6): each gets every event, and
 * neither drops the other.
 */
#ifndef LANPEEK_ADDRESS_CHANGE_H
#define LANPEEK_ADDRESS_CHANGE_H

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/**
 * @brief Calls @p callback whenever an IPv4 or IPv6 address is added to the active device.
 *
 * The active device is the first of the platform's active devices (up, not loopback, with an
 * address; the one with the default route first) that has a name, looked up once, now.
 *
 * The host's subscription is its own: lanpeek_init() keeps a separate one for discovery, so
 * both get every event, and neither unsubscribe_address_changed() nor lanpeek_destroy() drops
 * the other's.
 *
 * @param callback Called with no arguments on the network library's event thread, never on
 *                 the caller's; it must not call unsubscribe_address_changed() (which waits
 *                 for a running callback) and must not block on a lock that is held around
 *                 that call. It may call lanpeek_destroy(). NULL is refused (0, and a
 *                 critical is logged).
 * @return 1 when both subscriptions are in force; 0 on failure (a NULL callback, the network
 *         library could not start, no active device, or a subscription was refused). After a 0
 *         the IPv4 subscription may still be in force: call unsubscribe_address_changed() to
 *         drop it. A family that is already subscribed is kept as it is, with its earlier
 *         callback. Not safe to call concurrently with itself or unsubscribe_address_changed().
 */
LANPEEK_API int subscribe_address_changed(void (*callback)(void));

/**
 * @brief Drops whichever of the host's two subscriptions exist (never discovery's own).
 *
 * Returns once a callback that is running has finished; no callback starts afterwards. Call it
 * from a thread other than the callback's, without holding a lock that the callback takes.
 */
LANPEEK_API void unsubscribe_address_changed(void);

LANPEEK_END_DECLS

#endif
