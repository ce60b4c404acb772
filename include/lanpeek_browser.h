/* SPDX-License-Identifier: MIT */
/* Event-driven discovery and advertisement: browser and service handles, any number at once,
 * each delivering its events on the caller's GMainContext. */
#ifndef LANPEEK_BROWSER_H
#define LANPEEK_BROWSER_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* ---- errors (GError domain LANPEEK_ERROR, codes below) */

typedef enum lanpeek_error {
  LANPEEK_ERROR_INVALID_ARGUMENT = 1, /* bad type, name too long, TXT entry over 255 bytes */
  LANPEEK_ERROR_DAEMON_NOT_RUNNING = 2,
  LANPEEK_ERROR_INTERFACE_UNKNOWN = 3,
  LANPEEK_ERROR_NO_RESOURCES = 4
} lanpeek_error;

#define LANPEEK_ERROR (lanpeek_error_quark())
LANPEEK_API GQuark lanpeek_error_quark(void);
/* A static English text for a lanpeek_error code (0: "success"); never NULL. */
LANPEEK_API const char *lanpeek_strerror(int code);

/* ---- peers */

/* A read-only view of one peer. Views are immutable: a change produces a new view. One passed
 * to a callback is valid until the callback returns; keep it with lanpeek_peer_ref. */
typedef struct lanpeek_peer {
  const char *name;   /* service-instance name */
  const char *type;   /* "_http._tcp." as the daemon reports it */
  const char *domain; /* "local." */
  const char *host;   /* SRV target host name */
  uint16_t port;      /* host byte order */
  uint32_t interface_index;
  GHashTable *txt;          /* key -> value (NUL-terminated) or NULL; keys case-insensitive,
                               the first of equal keys wins (RFC 6763 section 6.4) */
  const uint8_t *txt_bytes; /* the TXT record as received */
  size_t txt_length;
  const char *mac;         /* 12 upper-case hexadecimal digits from "macaddress", or NULL */
  const char *product;     /* "product", or NULL */
  const char *const *ipv4; /* NULL-terminated dotted texts: routable first, then link-local */
  const char *const *ipv6; /* NULL-terminated: routable first, then link-local as "fe80::1%eth0" */
} lanpeek_peer;

LANPEEK_API const lanpeek_peer *lanpeek_peer_ref(const lanpeek_peer *peer);
LANPEEK_API void lanpeek_peer_unref(const lanpeek_peer *peer);

/* ---- browser */

enum { LANPEEK_FAMILY_IPV4 = 1, LANPEEK_FAMILY_IPV6 = 2, LANPEEK_FAMILY_BOTH = 3 };

typedef struct lanpeek_browser_options {
  const char *type;   /* "_http._tcp", or with a subtype "_printer._sub._http._tcp" */
  const char *domain; /* NULL: "local."; any other domain is browsed as one of domains */
  /* NULL-terminated, instead of domain: "local." by mDNS, every other domain by unicast DNS-SD
   * on the DNS servers, "auto" for "local." and the domains the resolv.conf search domains
   * announce. Unicast peers carry their domain and interface index 0. */
  const char *const *domains;
  /* NULL-terminated "ADDR", "ADDR:PORT" or "[ADDR6]:PORT" for the unicast domains (NULL: those
   * of resolv.conf); refused when no domain is a unicast one. */
  const char *const *servers;
  const char *interface_name;  /* NULL: all interfaces */
  unsigned families;           /* LANPEEK_FAMILY_*; 0 means both */
  int require_mac;             /* only peers with a 12-digit "macaddress" */
  const char *const *products; /* NULL-terminated; "product" equal to one, letter case ignored */
  const char *const *keys;     /* NULL-terminated; the TXT record has one of these keys */
} lanpeek_browser_options;

typedef enum lanpeek_event {
  LANPEEK_EVENT_ADDED = 1,       /* resolved, passed the filters and has an address */
  LANPEEK_EVENT_CHANGED = 2,     /* TXT, host, port or addresses of an added peer changed */
  LANPEEK_EVENT_REMOVED = 3,     /* browse removal, goodbye, addresses expired, not seen again */
  LANPEEK_EVENT_DAEMON_DOWN = 4, /* peer is NULL; the peers stay until the daemon returns */
  LANPEEK_EVENT_DAEMON_UP = 5    /* peer is NULL; peers not seen again soon are removed */
} lanpeek_event;

typedef struct lanpeek_browser lanpeek_browser;
typedef void (*lanpeek_browser_callback)(lanpeek_browser *browser, lanpeek_event event,
                                         const lanpeek_peer *peer, void *user_data);

/* Fills options with the defaults (every field zero or NULL). */
LANPEEK_API void lanpeek_browser_options_init(lanpeek_browser_options *options);
/* Starts browsing. The callback runs on context (NULL: the thread-default context of the
 * calling thread), never with a library lock held. Returns NULL with error set on failure. */
LANPEEK_API lanpeek_browser *lanpeek_browser_new(const lanpeek_browser_options *options,
                                                 GMainContext *context,
                                                 lanpeek_browser_callback callback, void *user_data,
                                                 GError **error);
/* Stops browsing. Safe from inside the browser's own callback; once it returns, no callback
 * of this browser runs. NULL is ignored. */
LANPEEK_API void lanpeek_browser_free(lanpeek_browser *browser);
/* The peers added and not removed so far, NULL-terminated (count in *n_peers if not NULL).
 * Free with lanpeek_browser_peers_free. */
LANPEEK_API const lanpeek_peer **lanpeek_browser_peers(lanpeek_browser *browser, size_t *n_peers);
LANPEEK_API void lanpeek_browser_peers_free(const lanpeek_peer **peers);

/* ---- service */

typedef struct lanpeek_service_options {
  const char *domain;         /* NULL: the daemon's default */
  const char *host;           /* SRV target; NULL: this host */
  const char *interface_name; /* NULL: all interfaces */
  int no_rename; /* on a name conflict report LANPEEK_SERVICE_CONFLICT instead of renaming */
} lanpeek_service_options;

typedef enum lanpeek_service_state {
  LANPEEK_SERVICE_REGISTERED = 1, /* name: the registered name (again after the daemon returns) */
  LANPEEK_SERVICE_RENAMED = 2,    /* name: the new name, taken because the old one was in use */
  LANPEEK_SERVICE_CONFLICT = 3,   /* no_rename: the name is in use; the service is withdrawn */
  LANPEEK_SERVICE_DAEMON_DOWN = 4 /* registered again when the daemon returns */
} lanpeek_service_state;

typedef struct lanpeek_service lanpeek_service;
typedef void (*lanpeek_service_callback)(lanpeek_service *service, lanpeek_service_state state,
                                         const char *name, void *user_data);

/* Registers name.type on port (host byte order) with txt, NULL-terminated "key=value" or "key"
 * items (may be NULL). options may be NULL. Callbacks as for browsers. */
LANPEEK_API lanpeek_service *lanpeek_service_new(const char *name, const char *type, uint16_t port,
                                                 const char *const *txt,
                                                 const lanpeek_service_options *options,
                                                 GMainContext *context,
                                                 lanpeek_service_callback callback, void *user_data,
                                                 GError **error);
/* Replaces the TXT record in place, without withdrawing the service and without waiting. */
LANPEEK_API gboolean lanpeek_service_set_txt(lanpeek_service *service, const char *const *txt,
                                             GError **error);
/* Withdraws the service; the same guarantees as lanpeek_browser_free. */
LANPEEK_API void lanpeek_service_free(lanpeek_service *service);

LANPEEK_END_DECLS

#endif
