/* SPDX-License-Identifier: MIT */
/**
 * @file dns_register.h
 * @brief Advertisement of the local device's services over DNS-SD.
 *
 * A registered service is announced on port 80 with a TXT record of "macaddress", "product"
 * and the caller's entries, and kept announced: after any failure that follows a successful
 * start (the daemon restarting, a socket error) the library registers it again every second
 * until the daemon accepts it, and at once when the DNS-SD client reports the daemon back. A service is identified by its name and type.
 *
 * @par Threads and locking
 * The calls may come from any thread and share one internal lock (never the discovery one).
 * The first registration starts the advertisement thread ("lanpeek-register"), which talks to
 * the DNS-SD daemon on a private GMainContext; the dns_stop_service() that leaves no service
 * stops and joins it. No call of this header ever calls back into the host program.
 */
#ifndef LANPEEK_DNS_REGISTER_H
#define LANPEEK_DNS_REGISTER_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/**
 * @brief Registers the service instance @p name of @p type on port 80 and keeps it registered.
 *
 * @param name        The service-instance name. Required.
 * @param type        The DNS-SD service type, such as "_kelo-video._tcp". Required.
 * @param mac_address NULL, or the MAC for the "macaddress" TXT key: 12 hexadecimal digits,
 *                    colons anywhere; it is stored as 12 upper-case digits.
 * @param product     NULL, or the value of the "product" TXT key.
 * @param txt         NULL, or further TXT entries: key (char *) to value (char *, NULL for a
 *                    key without value), each at most 255 bytes. Only read during the call;
 *                    it stays the caller's.
 *
 * Registering a name and type again replaces the earlier service: it is withdrawn first, and
 * the call then waits half a second before registering the new one. All arguments are copied.
 *
 * @return 0 when the daemon accepted the request (its confirmation comes later: see
 *         dns_register_service_done()); -1 when @p name or @p type is NULL, the MAC is not 12
 *         digits, a TXT entry was refused, or the daemon refused the request or is not
 *         reachable. A NULL name or type or a bad MAC changes nothing. After a refused TXT
 *         entry or request nothing is registered under that name and type (an earlier
 *         service of the same name and type is gone too) and no retry follows; the
 *         advertisement thread stays up, so call dns_stop_service() when nothing else is
 *         registered. Reasons are logged through g_log.
 */
LANPEEK_API int dns_register_service(const char *name, const char *type, const char *mac_address,
                                     const char *product, GHashTable *txt);

/**
 * @brief Whether the daemon has confirmed the current registration of @p name and @p type.
 *
 * @param name The service-instance name, as registered.
 * @param type The service type, as registered.
 * @return 1 when the service is registered and confirmed, also when it was confirmed under
 *         another name after a conflict on the LAN (see lanpeek_dns_register_service_name());
 *         0 otherwise: not registered, not confirmed yet, or lost after a failure and not
 *         confirmed again yet. Poll it.
 */
LANPEEK_API int dns_register_service_done(const char *name, const char *type);

/**
 * @brief The name under which the daemon has confirmed @p name of @p type.
 *
 * When another device on the LAN has the name, the service takes the next one, "name (2)",
 * then "name (3)", as dns_sd.h client libraries do; callers keep using the name they gave.
 *
 * @param name The service-instance name, as registered.
 * @param type The service type, as registered.
 * @return The confirmed name, newly allocated (free it with g_free()); NULL when @p name or
 *         @p type is NULL or the current registration is not confirmed.
 */
LANPEEK_API char *lanpeek_dns_register_service_name(const char *name, const char *type);

/**
 * @brief Withdraws @p name of @p type.
 *
 * @param name The service-instance name, as registered.
 * @param type The service type, as registered.
 *
 * When no service is left, it also stops and joins the advertisement thread, so it may block
 * for as long as that thread takes to finish its current callback.
 *
 * @return 0 when the service was registered and is withdrawn; -1 when @p name or @p type is
 *         NULL or no such service was registered.
 */
LANPEEK_API int dns_stop_service(const char *name, const char *type);

LANPEEK_END_DECLS

#endif
