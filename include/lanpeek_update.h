/* SPDX-License-Identifier: MIT */
/**
 * @file lanpeek_update.h
 * @brief Services registered in a unicast DNS domain by signed dynamic update, with leases.
 *
 * A service handle (lanpeek_browser.h) whose domain is not "local." is registered on the
 * domain's DNS server instead of by mDNS: its PTR, SRV and TXT records and this host's A and
 * AAAA records go to the zone's primary server (the MNAME of the domain's SOA, or the servers
 * given here) by DNS UPDATE, leased and refreshed before the lease ends, and deleted when the
 * service is freed. A name another device holds is left alone: the service takes the next name
 * ("NAME (2)"), or reports ::LANPEEK_SERVICE_CONFLICT with no_rename. A server that refuses
 * the update reports ::LANPEEK_SERVICE_FAILED (lanpeek_service_failure() says why); one that
 * does not answer reports ::LANPEEK_SERVICE_DAEMON_DOWN and is tried again with back-off.
 */
#ifndef LANPEEK_UPDATE_H
#define LANPEEK_UPDATE_H

#include "lanpeek_browser.h"

LANPEEK_BEGIN_DECLS

/** @brief How a unicast registration reaches its server; all zero for the defaults. */
typedef struct lanpeek_update_options {
  /** NULL-terminated "ADDR", "ADDR:PORT" or "[ADDR6]:PORT" to send the updates to (and to
   *  ask for the zone); NULL: the zone's primary, found through resolv.conf's servers. */
  const char *const *servers;
  /** The TSIG key's name; NULL: updates go unsigned. */
  const char *key_name;
  /** The key's HMAC-SHA256 secret in base64, as in a key file; copied, never logged. */
  const char *key_secret;
  /** The lease asked for, in seconds; 0: 3600. Refreshed at 80 % of what the server grants. */
  unsigned lease_seconds;
  /** The records' TTL, in seconds; 0: 120 (never more than the lease). Browsers ask again at
   *  the TTL (unicast browsers of this library at least 5 s apart), so a shorter one shows
   *  changes sooner at the cost of more queries on the server. */
  unsigned ttl_seconds;
} lanpeek_update_options;

/**
 * @brief lanpeek_service_new() with the options of a unicast registration.
 *
 * lanpeek_service_new() registers in a unicast domain too, with the defaults (unsigned updates
 * to the zone's primary); this call takes the key, servers and lease.
 *
 * @param name      The service-instance name: 1 to 63 bytes of UTF-8.
 * @param type      The service type, "_NAME._tcp" or "_NAME._udp".
 * @param port      The port, in host byte order.
 * @param txt       NULL-terminated "key=value" or "key" items, as for lanpeek_service_new().
 * @param options   Its domain must name a unicast domain (not NULL, not "local."); host NULL
 *                  registers this host (its system host name under the domain) with its A and
 *                  AAAA records, a host given is the SRV target and its addresses are left alone;
 *                  interface_name limits the addresses registered to that interface's.
 * @param update    NULL for the defaults.
 * @param context   Where @p callback runs; NULL: the thread-default context of the calling
 *                  thread.
 * @param callback  Called for every state; required.
 * @param user_data Passed to @p callback.
 * @param error     Where a failure is told, or NULL.
 * @return The service, to be freed with lanpeek_service_free() (which deletes its records,
 *         waiting at most 2 s for the server to confirm); NULL with @p error set
 *         (::LANPEEK_ERROR_INVALID_ARGUMENT for a malformed key, server or domain). Every
 *         argument is copied.
 */
LANPEEK_API_1_1 lanpeek_service *lanpeek_service_new_with_update(
    const char *name, const char *type, uint16_t port, const char *const *txt,
    const lanpeek_service_options *options, const lanpeek_update_options *update,
    GMainContext *context, lanpeek_service_callback callback, void *user_data, GError **error);

/**
 * @brief Why a unicast registration failed.
 * @param service The service; not NULL (a critical, and NULL is returned).
 * @return The cause told with the last ::LANPEEK_SERVICE_FAILED (newly allocated, free with
 *         g_free()), or NULL when none was told.
 */
LANPEEK_API_1_1 char *lanpeek_service_failure(lanpeek_service *service);

LANPEEK_END_DECLS

#endif
