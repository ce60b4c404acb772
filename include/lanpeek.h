/* SPDX-License-Identifier: MIT */
/**
 * @file lanpeek.h
 * @brief Peer discovery over DNS-SD: configuration, and snapshots of the peer cache.
 *
 * Discovery browses for one DNS-SD service type, resolves every instance, keeps those whose
 * TXT record carries a "macaddress" of 12 hexadecimal digits and pass the product and key
 * filters, asks for each one's IPv4 address, and keeps the result in a peer cache. Callers
 * never see the cache itself: they take snapshots, which are copies of their own.
 *
 * @par Threads and locking
 * Every call may come from any thread of the host program. The calls of this header share one
 * internal lock and hold it for their whole body, so they are serialised against each other
 * and against the library's discovery thread (named "LANPEEK"), which runs all DNS-SD work on
 * a private GMainContext. No call of this header ever calls back into the host program.
 *
 * @par Lazy start
 * lanpeek_init() only stores the configuration and starts the thread. Browsing starts with the
 * first snapshot call after it, which therefore returns an empty snapshot; later calls return
 * what has been found since. Poll: peers appear over the following seconds, as their resolves
 * and address queries are answered.
 *
 * @par What an empty snapshot means
 * - lanpeek_discover() returns NULL both for "no peer (with an address) yet" and for "discovery
 *   is not running" (lanpeek_init() not called or failed, lanpeek_destroy() called, or the
 *   DNS-SD daemon not reachable). lanpeek_discover_hash() tells the two apart: it returns an
 *   empty table in the first case and NULL in the second.
 * - The cache starts empty again whenever discovery restarts: after an address of the local
 *   device was added, and after the DNS-SD daemon went away (the next snapshot call then tries
 *   to start browsing again).
 * - A peer that has been resolved but whose address query has not answered yet is in no
 *   snapshot.
 */
#ifndef LANPEEK_H
#define LANPEEK_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/**
 * @brief One discovered peer, as a snapshot hands it out.
 *
 * Owned by the caller once returned; release it with lanpeek_delivery_item_free() (lists and
 * tables from the snapshot calls do that for you, see there). The four strings are the item's
 * own copies. The layout is part of the ABI: five pointers, in this order.
 */
typedef struct lanpeek_delivery_item {
  char *ip_address;  /**< The peer's IPv4 address as dotted text; never empty. */
  char *mac_address; /**< The peer's "macaddress": 12 upper-case hexadecimal digits. */
  char *name;        /**< The DNS-SD service-instance name. */
  char *product;     /**< The peer's "product" TXT value, or NULL when it has none. */
  /**
   * The peer's TXT record: key (char *) to value (char *, or NULL for a key without "=").
   * Shared with the cache and with other snapshots: read it, never change it. The item holds
   * one reference, which lanpeek_delivery_item_free() drops; take your own with
   * g_hash_table_ref() to keep the table longer than the item.
   */
  GHashTable *txt;
} lanpeek_delivery_item;

/**
 * @brief Configures discovery and starts its thread; browsing starts with the first snapshot.
 *
 * @param interface_name Network interface to browse on, or NULL for all interfaces.
 * @param service_type   DNS-SD service type such as "_kelo-video._tcp", or NULL for that one.
 * @param products       NULL-terminated product names; a peer must have one of them (letter
 *                       case ignored). NULL: no product filter. An empty vector accepts no peer.
 * @param keys           NULL-terminated TXT keys; a peer must carry at least one of them.
 *                       NULL: no key filter. An empty vector accepts no peer.
 *
 * Every argument is copied; the caller keeps ownership of what it passed. Also subscribes to
 * address changes of the active network device (see address_change.h), so that browsing
 * restarts when the device gets a new address.
 *
 * Calling it again replaces the configuration, but only while no browsing is under way: once
 * a snapshot call has started discovery, call lanpeek_destroy() first.
 *
 * @return 0 on success; -1 when discovery is already running (nothing is changed) or the
 *         address-change subscription failed (no active network device, or the network
 *         library failed; the configuration is then dropped, the thread keeps running until
 *         lanpeek_destroy()). Reasons are logged through g_log.
 */
LANPEEK_API int lanpeek_init(const char *interface_name, const char *service_type, char **products,
                             char **keys);

/**
 * @brief Stops discovery: drops the peer cache and the configuration, unsubscribes from
 *        address changes, and stops and joins the discovery thread.
 *
 * Safe at any time, also repeatedly and without lanpeek_init(). It blocks until the discovery
 * thread has ended. Snapshots already handed out stay valid.
 */
LANPEEK_API void lanpeek_destroy(void);

/**
 * @brief A snapshot of the peers that have an IPv4 address, as a list; starts discovery if
 *        it is configured but not running.
 *
 * @return A GList of lanpeek_delivery_item, in no defined order, or NULL (no peer yet, or
 *         discovery not running: see the file's description). The caller owns the list and the
 *         items: free both with
 *         `g_list_free_full(list, (GDestroyNotify)lanpeek_delivery_item_free)`.
 */
LANPEEK_API GList *lanpeek_discover(void);

/**
 * @brief A snapshot of the peers that have an IPv4 address, as a table; starts discovery if
 *        it is configured but not running.
 *
 * @param key_by_mac Nonzero: keyed by the upper-case MAC text; 0: keyed by the dotted IPv4
 *                   text. When two peers give the same key, the table holds one of them.
 * @return A GHashTable from key (char *) to lanpeek_delivery_item, empty when no peer has an
 *         address yet; NULL when discovery is not configured or could not start. The table
 *         owns its keys and items: release all with g_hash_table_destroy() (or
 *         g_hash_table_unref()).
 */
LANPEEK_API GHashTable *lanpeek_discover_hash(int key_by_mac);

/**
 * @brief Frees one snapshot item: its strings, its reference to the TXT table, the item.
 *
 * @param item The item, or NULL (then nothing happens). Takes no lock; the cache is not
 *             touched.
 */
LANPEEK_API void lanpeek_delivery_item_free(lanpeek_delivery_item *item);

LANPEEK_END_DECLS

#endif
