/* SPDX-License-Identifier: MIT */
/**
 * @file lanpeek_browser.h
 * @brief Event-driven discovery and advertisement: browser and service handles, any number at
 *        once, each delivering its events on the caller's GMainContext.
 *
 * A browser reports every instance of one service type (optionally a subtype, in one or more
 * domains) as events; a service registers one instance and reports what happens to its name.
 * Both live next to the singleton calls of lanpeek.h and dns_register.h and share one engine
 * thread (named "LANPEEK") and one DNS-SD connection with the singleton's discovery.
 *
 * @par Threads and callbacks
 * Every call may come from any thread. A handle's callback runs on the GMainContext given to
 * its _new call (NULL: the thread-default context of the calling thread), one at a time and
 * only while that context is iterated, and never with a library lock held: it may call into
 * the library, also to free its own handle. A handle's _free waits for a callback of that
 * handle that is running on another thread, so never call it while holding a lock that the
 * callback takes. Once _free returns, no callback of the handle runs; events still queued for
 * it are dropped.
 *
 * @par Errors
 * The _new calls and lanpeek_service_set_txt() report failures as a GError of the domain
 * #LANPEEK_ERROR with a ::lanpeek_error code and an English message; a programming error (a
 * NULL handle, an error that is already set) is a GLib critical and the call does nothing.
 *
 * @par Memory
 * Whatever the LAN sends, a browser holds at most 1,024 peers, and one whose context is not
 * iterated queues at most 4,096 events, folded past that to the net change per peer (see
 * docs/internals.md for every bound).
 */
#ifndef LANPEEK_BROWSER_H
#define LANPEEK_BROWSER_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* ---- errors (GError domain LANPEEK_ERROR, codes below) */

/** @brief The codes of GErrors in the #LANPEEK_ERROR domain. */
typedef enum lanpeek_error {
  /** A bad type, domain, name (empty, over 63 bytes, not UTF-8), TXT item (no key, over 255
   *  bytes) or option, or a missing callback. Nothing was started. */
  LANPEEK_ERROR_INVALID_ARGUMENT = 1,
  /** The DNS-SD daemon is not reachable. Nothing was started; try again later. */
  LANPEEK_ERROR_DAEMON_NOT_RUNNING = 2,
  /** No network interface has the name given in the options. */
  LANPEEK_ERROR_INTERFACE_UNKNOWN = 3,
  /** The daemon or the library refused the request for another reason (its limits, memory);
   *  the message carries the DNS-SD error code. */
  LANPEEK_ERROR_NO_RESOURCES = 4
} lanpeek_error;

/** The GError domain of the handle calls; its codes are ::lanpeek_error. */
#define LANPEEK_ERROR (lanpeek_error_quark())
/**
 * @brief The GQuark behind #LANPEEK_ERROR.
 * @return The quark, the same on every call.
 */
LANPEEK_API GQuark lanpeek_error_quark(void);
/**
 * @brief A fixed English text for a ::lanpeek_error code.
 * @param code A ::lanpeek_error code, or 0.
 * @return A static string ("success" for 0, "unknown error" for a code it does not know);
 *         never NULL, never to be freed.
 */
LANPEEK_API const char *lanpeek_strerror(int code);

/* ---- peers */

/**
 * @brief A read-only view of one peer.
 *
 * Views are immutable and owned by the library: a change produces a new view, and every
 * pointer in one stays valid as long as the view does. A view passed to a callback is valid
 * until the callback returns; keep it longer with lanpeek_peer_ref(). Never change or free
 * its fields.
 */
typedef struct lanpeek_peer {
  const char *name;         /**< The service-instance name, as received (any bytes but NUL). */
  const char *type;         /**< The type as the daemon reports it, such as "_http._tcp.". */
  const char *domain;       /**< "local." for mDNS peers, else the unicast domain. */
  const char *host;         /**< The SRV target host name. */
  uint16_t port;            /**< The SRV port, in host byte order. */
  /** The interface the peer was seen on (the one seen longest, when a browser folds an
   *  instance's interfaces into one peer); 0 for unicast peers. */
  uint32_t interface_index;
  /** The TXT record as a table: key (char *) to value (NUL-terminated char *, or NULL for a
   *  key without "="). Keys ignore letter case; the first of equal keys wins (RFC 6763 section
   *  6.4). Read it, never change it. */
  GHashTable *txt;
  const uint8_t *txt_bytes; /**< The TXT record as received, txt_length bytes. */
  size_t txt_length;        /**< The length of txt_bytes. */
  const char *mac;          /**< 12 upper-case hexadecimal digits from "macaddress", or NULL. */
  const char *product;      /**< The "product" TXT value, or NULL. */
  /** NULL-terminated dotted IPv4 texts, routable first, then link-local; empty (never NULL)
   *  when the browser asks for IPv6 only. */
  const char *const *ipv4;
  /** NULL-terminated IPv6 texts, routable first, then link-local with a scope, as
   *  "fe80::1%eth0"; empty (never NULL) when the browser asks for IPv4 only. */
  const char *const *ipv6;
} lanpeek_peer;

/**
 * @brief One address of a peer and the interface it was seen on (since 1.2).
 *
 * A device on two interfaces has an address on each, and one address reached through two
 * interfaces of one subnet is listed once for each of them.
 */
typedef struct lanpeek_peer_address {
  const char *address;        /**< The text, as in lanpeek_peer::ipv4 or lanpeek_peer::ipv6. */
  unsigned family;            /**< LANPEEK_FAMILY_IPV4 or LANPEEK_FAMILY_IPV6. */
  uint32_t interface_index;   /**< The interface it was seen on; 0 for unicast peers. */
  /** The interface's name when the view was made; NULL for unicast peers and for an interface
   *  that had gone by then. */
  const char *interface_name;
} lanpeek_peer_address;

/**
 * @brief Every address of a peer with its interface: IPv4 before IPv6, routable before
 *        link-local, in the order of lanpeek_peer::ipv4 and lanpeek_peer::ipv6 otherwise.
 * @param peer        A view; NULL gives NULL.
 * @param n_addresses Where the number of addresses is stored, or NULL.
 * @return An array owned by the view and valid as long as it is, ended by an entry whose
 *         address is NULL.
 */
LANPEEK_API_1_2 const lanpeek_peer_address *lanpeek_peer_addresses(const lanpeek_peer *peer,
                                                                   size_t *n_addresses);

/**
 * @brief Keeps a view beyond the callback that lent it.
 * @param peer A view from a callback or from lanpeek_browser_peers(), or NULL.
 * @return @p peer, with one more reference, which lanpeek_peer_unref() drops (NULL for NULL).
 *         The view stays valid after its browser is freed.
 */
LANPEEK_API const lanpeek_peer *lanpeek_peer_ref(const lanpeek_peer *peer);
/**
 * @brief Drops a reference that lanpeek_peer_ref() took.
 * @param peer The view, or NULL (then nothing happens).
 */
LANPEEK_API void lanpeek_peer_unref(const lanpeek_peer *peer);

/* ---- browser */

/** Which DNS-SD side a handle's mDNS calls go to (lanpeek_browser_options::backend,
 *  lanpeek_service_options::backend). Only a build that holds both our mDNS engine and our
 *  client of avahi-daemon (the default build) can honour DAEMON or ENGINE; another build
 *  refuses them with ::LANPEEK_ERROR_INVALID_ARGUMENT. */
enum {
  /** 0: discovery by the library's own mDNS querier beside the daemon; registration through
   *  avahi-daemon when it was running at the library's first DNS-SD call, else by the
   *  library's own responder. */
  LANPEEK_BACKEND_AUTO = 0,
  LANPEEK_BACKEND_DAEMON = 1, /**< Everything through avahi-daemon. */
  LANPEEK_BACKEND_ENGINE = 2  /**< Everything by the library's own mDNS engine. */
};

/** The address families of lanpeek_browser_options::families. */
enum {
  LANPEEK_FAMILY_IPV4 = 1, /**< IPv4 addresses only. */
  LANPEEK_FAMILY_IPV6 = 2, /**< IPv6 addresses only. */
  LANPEEK_FAMILY_BOTH = 3  /**< Both (as 0 does). */
};

/**
 * @brief What a browser looks for. Fill it with lanpeek_browser_options_init() first; every
 *        field's default is zero or NULL, and so is that of any field added later.
 *
 * @par Growing
 * The struct gains fields only at its end. lanpeek_browser_options_init() and
 * lanpeek_browser_new() are macros that pass the size of the struct as the caller's header
 * knows it, so the library never reads or writes past a program's own struct, and it takes
 * every field that program does not know as zero. A program built against the 1.0 header
 * calls the 1.0 functions, which stay and read exactly the 1.0 fields.
 */
typedef struct lanpeek_browser_options {
  /** The service type, "_NAME._tcp" or "_NAME._udp", or a subtype of one,
   *  "_printer._sub._http._tcp". Required. */
  const char *type;
  /** NULL: "local." (mDNS); any other domain is browsed as one of the domains list would be.
   *  Not together with that list. */
  const char *domain;
  /** NULL-terminated, instead of domain: "local." by mDNS, every other domain by unicast
   *  DNS-SD on the DNS servers, "auto" for "local." and the domains that the resolv.conf
   *  search domains announce. Unicast peers carry their domain and interface index 0. */
  const char *const *domains;
  /** NULL-terminated "ADDR", "ADDR:PORT" or "[ADDR6]:PORT" for the unicast domains (NULL:
   *  those of resolv.conf); refused when no domain is a unicast one. */
  const char *const *servers;
  const char *interface_name; /**< mDNS on this interface only; NULL: all interfaces. */
  unsigned families;          /**< LANPEEK_FAMILY_*; 0 means both. */
  int require_mac;            /**< Nonzero: only peers with a 12-digit "macaddress". */
  /** NULL-terminated: only peers whose "product" equals one of these, letter case ignored.
   *  NULL: no product filter; an empty list accepts no peer. */
  const char *const *products;
  /** NULL-terminated: only peers whose TXT record has one of these keys. NULL: no key
   *  filter; an empty list accepts no peer. */
  const char *const *keys;
  /** Since 1.1: mDNS on the interface of this index only, instead of interface_name (not
   *  both); 0: as interface_name says. */
  uint32_t interface_index;
  /** Since 1.1: NULL-terminated interface names (or indexes in decimal) to browse on by mDNS; NULL: all
   *  of them, or interface_name's. Not together with interface_name. A listed interface that
   *  appears later is browsed on from then on, so an entry need not exist yet. */
  const char *const *interfaces;
  /** Since 1.1: NULL-terminated interface names (or indexes in decimal) to leave out, of interfaces or
   *  of all; those that appear later too. */
  const char *const *exclude_interfaces;
  /** Since 1.2: LANPEEK_BACKEND_*; 0 (auto) for the build's own choice. */
  int backend;
  /** Since 1.2: nonzero: one peer per instance and interface, as 1.1 reported them. Zero (the
   *  default): one peer per instance name, whatever interfaces it is seen on, with the
   *  addresses of each (lanpeek_peer_addresses()); its interface_index is that of the
   *  interface it has been seen on longest, and an instance that leaves one interface but
   *  stays on another is CHANGED, not REMOVED. */
  int per_interface;
  /** Since 1.2: presence checks (lanpeek_presence.h): every this many milliseconds each mDNS
   *  peer's host is asked for its address record, by one unicast query to its address, and a
   *  peer that misses presence_misses checks in a row is removed
   *  (::LANPEEK_REMOVED_PRESENCE_CHECK). 0: no checks; else at least 500. At most one query
   *  per peer per interval, and at most 100 a second over the whole process. */
  unsigned presence_interval_ms;
  /** Since 1.2: checks missed in a row before a peer is removed, 1 to 10; 0: 3. Each check
   *  waits for its answer up to a second (or the interval, if shorter). */
  unsigned presence_misses;
} lanpeek_browser_options;

/** @brief What a browser's callback is told. */
typedef enum lanpeek_event {
  LANPEEK_EVENT_ADDED = 1,   /**< Resolved, passed the filters and has an address. */
  LANPEEK_EVENT_CHANGED = 2, /**< The TXT, host, port or addresses of an added peer changed. */
  /** An added peer is gone: browse removal, goodbye, addresses not refreshed within their
   *  TTL, or not reported again within 10 s of the daemon's return; since 1.2 also a failed
   *  reconfirm or presence check. lanpeek_peer_removed_reason() (lanpeek_presence.h) on the
   *  view says why. */
  LANPEEK_EVENT_REMOVED = 3,
  /** The daemon went away (mDNS only; peer is NULL). The peers stay until it returns. */
  LANPEEK_EVENT_DAEMON_DOWN = 4,
  /** The daemon is back (peer is NULL); peers it does not report again soon are removed. */
  LANPEEK_EVENT_DAEMON_UP = 5
} lanpeek_event;

/** A browser handle, from lanpeek_browser_new(). */
typedef struct lanpeek_browser lanpeek_browser;
/**
 * @brief A browser's callback, run on the browser's context with no library lock held.
 * @param browser   The browser.
 * @param event     What happened.
 * @param peer      The peer's view (its new one for CHANGED, its last one for REMOVED), lent
 *                  for the call (see lanpeek_peer_ref()); NULL for the daemon events.
 * @param user_data What lanpeek_browser_new() was given.
 */
typedef void (*lanpeek_browser_callback)(lanpeek_browser *browser, lanpeek_event event,
                                         const lanpeek_peer *peer, void *user_data);

/**
 * @brief Fills @p options with the defaults: every field zero or NULL. A program built
 *        against this header calls it through the macro of the same name, which passes
 *        the struct's size to lanpeek_browser_options_init_sized().
 * @param options The 1.0 options to fill; NULL is ignored.
 */
LANPEEK_API void lanpeek_browser_options_init(lanpeek_browser_options *options);
/**
 * @brief Fills the first @p size bytes of @p options with the defaults (all zero), and no
 *        byte beyond.
 * @param options The options to fill; NULL is ignored.
 * @param size    sizeof the caller's ::lanpeek_browser_options.
 */
LANPEEK_API_1_1 void lanpeek_browser_options_init_sized(lanpeek_browser_options *options,
                                                        size_t size);
/**
 * @brief Starts browsing.
 *
 * @param options   What to browse for; copied, so it may go once the call returns.
 * @param context   Where @p callback runs; NULL: the thread-default context of the calling
 *                  thread. The browser holds a reference to it until it is freed.
 * @param callback  Called for every event; required.
 * @param user_data Passed to @p callback.
 * @param error     Where a failure is told, or NULL.
 * @return The browser, to be freed with lanpeek_browser_free(); NULL with @p error set
 *         (::LANPEEK_ERROR_INVALID_ARGUMENT, ::LANPEEK_ERROR_DAEMON_NOT_RUNNING,
 *         ::LANPEEK_ERROR_INTERFACE_UNKNOWN, ::LANPEEK_ERROR_NO_RESOURCES) when nothing could
 *         be started.
 */
LANPEEK_API lanpeek_browser *lanpeek_browser_new(const lanpeek_browser_options *options,
                                                 GMainContext *context,
                                                 lanpeek_browser_callback callback, void *user_data,
                                                 GError **error);
/**
 * @brief lanpeek_browser_new() for options of @p size bytes: reads no byte beyond them, and
 *        takes every field past them as zero.
 * @param options   What to browse for; copied.
 * @param size      sizeof the caller's ::lanpeek_browser_options; less than the 1.0 struct is
 *                  ::LANPEEK_ERROR_INVALID_ARGUMENT.
 * @param context   As for lanpeek_browser_new().
 * @param callback  As for lanpeek_browser_new().
 * @param user_data As for lanpeek_browser_new().
 * @param error     As for lanpeek_browser_new().
 * @return As lanpeek_browser_new().
 */
LANPEEK_API_1_1 lanpeek_browser *lanpeek_browser_new_sized(const lanpeek_browser_options *options,
                                                           size_t size, GMainContext *context,
                                                           lanpeek_browser_callback callback,
                                                           void *user_data, GError **error);
/**
 * @brief Stops browsing and frees the browser.
 *
 * Safe from inside the browser's own callback. Once it returns, no callback of this browser
 * runs; from another thread it waits for one that is running (so never call it holding a lock
 * that the callback takes). Views kept with lanpeek_peer_ref() stay valid.
 *
 * @param browser The browser, or NULL (then nothing happens).
 */
LANPEEK_API void lanpeek_browser_free(lanpeek_browser *browser);
/**
 * @brief The peers added and not removed so far, as the engine knows them now (events
 *        still queued for the callback may not have told them yet).
 * @param browser The browser; not NULL (a critical, and NULL is returned).
 * @param n_peers Where the number of peers is stored, or NULL.
 * @return A NULL-terminated array of views, in no defined order, each with a reference of its
 *         own; free it with lanpeek_browser_peers_free().
 */
LANPEEK_API const lanpeek_peer **lanpeek_browser_peers(lanpeek_browser *browser, size_t *n_peers);
/**
 * @brief How much of its unicast domains a browser has yet to hear about, for a caller that
 *        wants the whole list once rather than a watch.
 *
 * A DNS server answers a list in full, so a unicast domain has a definite end: its instance
 * list answered, and every listed instance's SRV, TXT and host addresses answered, failed or
 * timed out. mDNS ("local.") has no such end; its peers trickle in, and only quiet says that
 * they have come.
 *
 * @param browser The browser; not NULL (a critical, and 0 is returned).
 * @return 0 when every unicast domain has reached that end (or the browser has none); else the
 *         number of listed instances still waited for, with 1 for each domain whose list has
 *         had no answer yet (and for "auto" until its domains are known). Events for what has
 *         been settled may still be queued for the callback: lanpeek_browser_peers() has them.
 */
LANPEEK_API_1_1 size_t lanpeek_browser_unresolved(lanpeek_browser *browser);
/**
 * @brief Frees what lanpeek_browser_peers() returned: drops each view's reference and frees
 *        the array.
 * @param peers The array, or NULL (then nothing happens).
 */
LANPEEK_API void lanpeek_browser_peers_free(const lanpeek_peer **peers);

/* ---- service */

/**
 * @brief How a service is registered; all zero (or a NULL pointer to it) for the defaults.
 *
 * It grows as ::lanpeek_browser_options does: only at its end, every new field zero by
 * default, and lanpeek_service_new() is a macro that passes the caller's sizeof to
 * lanpeek_service_new_sized().
 */
typedef struct lanpeek_service_options {
  /** NULL: the daemon's default ("local."). Any other domain is registered on its DNS
   *  server by dynamic update (lanpeek_update.h). */
  const char *domain;
  const char *host;           /**< The SRV target; NULL: this host. */
  const char *interface_name; /**< Announce on this interface only; NULL: all interfaces. */
  /** Nonzero: on a name conflict report ::LANPEEK_SERVICE_CONFLICT instead of renaming. */
  int no_rename;
  /** Since 1.1: announce on the interface of this index only, instead of interface_name (not
   *  both); 0: as interface_name says. */
  uint32_t interface_index;
  /** Since 1.1: NULL-terminated subtypes to publish the service under as well (RFC 6763 section 7.1),
   *  each "_" and 1 to 62 more bytes with no dot, comma or control character, at most 32;
   *  NULL for none. Browsers of "_SUB._sub._NAME._tcp" find it. */
  const char *const *subtypes;
  /** Since 1.2: LANPEEK_BACKEND_*; 0 (auto) for the build's own choice. */
  int backend;
  /** Since 1.2: the IPv4 or IPv6 address of @c host, in text ("198.18.0.9", "2001:db8::9"),
   *  to publish with the service, for a service of a device that cannot announce itself;
   *  needs @c host; NULL: the host announces its own addresses. A backend that cannot publish
   *  another host's address (the embedded responder) refuses it
   *  (::LANPEEK_ERROR_INVALID_ARGUMENT). */
  const char *address;
  /** Since 1.2: seconds to live of the service's records (SRV, TXT, its PTRs); 0: RFC 6762's
   *  defaults, 120 s for records that name a host and 4500 s for the others. A backend that
   *  sets them itself (avahi-daemon) refuses any other (::LANPEEK_ERROR_INVALID_ARGUMENT). */
  uint32_t ttl;
  /** Since 1.2: NULL-terminated interface names (or indexes in decimal) to announce on by
   *  mDNS; NULL: every interface (but the loopback), or interface_name's. Not together with
   *  interface_name or interface_index. A listed interface that appears later is announced on
   *  within a second, and one that goes is left; the name is the same on all of them. */
  const char *const *interfaces;
  /** Since 1.2: NULL-terminated interface names (or indexes in decimal) not to announce on,
   *  of interfaces or of all; those that appear later too. Not for a unicast domain. */
  const char *const *exclude_interfaces;
} lanpeek_service_options;

/** @brief What a service's callback is told; the name argument says which name. */
typedef enum lanpeek_service_state {
  /** name: the registered name; told again after the daemon returns. */
  LANPEEK_SERVICE_REGISTERED = 1,
  /** name: the new name ("name (2)", "name (3)" ...), taken because the old one was in use;
   *  the service is registered under it. */
  LANPEEK_SERVICE_RENAMED = 2,
  /** With no_rename (or after 100 renames): name is in use and the service is withdrawn;
   *  free it. */
  LANPEEK_SERVICE_CONFLICT = 3,
  /** The daemon went away (name: the last registered name, or ""); the service is
   *  registered again, and ::LANPEEK_SERVICE_REGISTERED told, when it returns. */
  LANPEEK_SERVICE_DAEMON_DOWN = 4,
  /** A unicast domain's server refused the registration (lanpeek_update.h); name is the
   *  name asked for, lanpeek_service_failure() says why. Nothing is registered; free it. */
  LANPEEK_SERVICE_FAILED = 5
} lanpeek_service_state;

/** A service handle, from lanpeek_service_new(). */
typedef struct lanpeek_service lanpeek_service;
/**
 * @brief A service's callback, run on the service's context with no library lock held.
 * @param service   The service.
 * @param state     What happened.
 * @param name      The name it concerns (see ::lanpeek_service_state); lent for the call.
 * @param user_data What lanpeek_service_new() was given.
 */
typedef void (*lanpeek_service_callback)(lanpeek_service *service, lanpeek_service_state state,
                                         const char *name, void *user_data);

/**
 * @brief Registers the instance @p name of @p type and keeps it registered.
 *
 * The registration is under way when the call returns; the callback says when it is in
 * force. After the daemon goes away and returns, the service is registered again by itself.
 *
 * @param name      The service-instance name: 1 to 63 bytes of UTF-8.
 * @param type      The service type, "_NAME._tcp" or "_NAME._udp" (the protocol in any
 *                  letter case), or "_SUB._sub._NAME._tcp" to publish it under that subtype
 *                  too (with any listed in the options).
 * @param port      The port, in host byte order.
 * @param txt       NULL-terminated "key=value" or "key" items, each at most 255 bytes and
 *                  with a key, in the order they go on the wire; NULL for an empty record.
 * @param options   NULL for the defaults.
 * @param context   Where @p callback runs; NULL: the thread-default context of the calling
 *                  thread.
 * @param callback  Called for every state; required.
 * @param user_data Passed to @p callback.
 * @param error     Where a failure is told, or NULL.
 * @return The service, to be freed with lanpeek_service_free(); NULL with @p error set when
 *         nothing was registered. Every argument is copied.
 */
LANPEEK_API lanpeek_service *lanpeek_service_new(const char *name, const char *type, uint16_t port,
                                                 const char *const *txt,
                                                 const lanpeek_service_options *options,
                                                 GMainContext *context,
                                                 lanpeek_service_callback callback, void *user_data,
                                                 GError **error);
/**
 * @brief lanpeek_service_new() for options of @p options_size bytes: reads no byte beyond
 *        them, and takes every field past them as zero.
 * @param name         As for lanpeek_service_new().
 * @param type         As for lanpeek_service_new().
 * @param port         As for lanpeek_service_new().
 * @param txt          As for lanpeek_service_new().
 * @param options      NULL for the defaults.
 * @param options_size sizeof the caller's ::lanpeek_service_options; ignored when @p options
 *                     is NULL; less than the 1.0 struct is ::LANPEEK_ERROR_INVALID_ARGUMENT.
 * @param context      As for lanpeek_service_new().
 * @param callback     As for lanpeek_service_new().
 * @param user_data    As for lanpeek_service_new().
 * @param error        As for lanpeek_service_new().
 * @return As lanpeek_service_new().
 */
LANPEEK_API_1_1 lanpeek_service *lanpeek_service_new_sized(
    const char *name, const char *type, uint16_t port, const char *const *txt,
    const lanpeek_service_options *options, size_t options_size, GMainContext *context,
    lanpeek_service_callback callback, void *user_data, GError **error);
/**
 * @brief Replaces the TXT record in place, without withdrawing the service and without
 *        waiting for the daemon. While the daemon is away the new record is kept for the next
 *        registration.
 * @param service The service; not NULL (a critical, and FALSE is returned).
 * @param txt     The new items, as for lanpeek_service_new(); copied.
 * @param error   Where a failure is told, or NULL.
 * @return TRUE when the record is replaced; FALSE with @p error set (a bad item:
 *         ::LANPEEK_ERROR_INVALID_ARGUMENT, the old record stays; or the daemon refused it).
 */
LANPEEK_API gboolean lanpeek_service_set_txt(lanpeek_service *service, const char *const *txt,
                                             GError **error);
/**
 * @brief Withdraws the service and frees it, with the same guarantees as
 *        lanpeek_browser_free(): safe from its own callback, and no callback runs after it.
 * @param service The service, or NULL (then nothing happens).
 */
LANPEEK_API void lanpeek_service_free(lanpeek_service *service);

/* The calls of a program built against this header pass the size of its options, so that a
 * later library, whose options may have grown, reads and writes only what the program has.
 * (lanpeek_browser_new) and the like, in parentheses, name the 1.0 functions themselves. */
/** lanpeek_browser_options_init() with the size of this header's options. */
#define lanpeek_browser_options_init(options) \
  lanpeek_browser_options_init_sized((options), sizeof(lanpeek_browser_options))
/** lanpeek_browser_new() with the size of this header's options. */
#define lanpeek_browser_new(options, context, callback, user_data, error)                    \
  lanpeek_browser_new_sized((options), sizeof(lanpeek_browser_options), (context), (callback), \
                            (user_data), (error))
/** lanpeek_service_new() with the size of this header's options. */
#define lanpeek_service_new(name, type, port, txt, options, context, callback, user_data, error) \
  lanpeek_service_new_sized((name), (type), (port), (txt), (options),                           \
                            sizeof(lanpeek_service_options), (context), (callback), (user_data), \
                            (error))

LANPEEK_END_DECLS

#endif
