/* Peer discovery over DNS-SD: configuration, snapshots of the peer cache. */
#ifndef LANPEEK_H
#define LANPEEK_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* One discovered peer, owned by the caller once returned. txt is shared and read-only. */
typedef struct lanpeek_delivery_item {
  char *ip_address;  /* dotted IPv4 text */
  char *mac_address; /* 12 upper-case hexadecimal digits */
  char *name;        /* DNS-SD service-instance name */
  char *product;     /* or NULL */
  GHashTable *txt;   /* key -> value or NULL; one reference owned by the item */
} lanpeek_delivery_item;

/* All arguments may be NULL and are copied. Returns 0, or -1 on failure. */
LANPEEK_API int lanpeek_init(const char *interface_name, const char *service_type,
                             char **products, char **keys);
LANPEEK_API void lanpeek_destroy(void);
/* A list of lanpeek_delivery_item; free with g_list_free_full(l, lanpeek_delivery_item_free). */
LANPEEK_API GList *lanpeek_discover(void);
/* Keyed by upper-case MAC (key_by_mac != 0) or by IP text; destroy with g_hash_table_destroy. */
LANPEEK_API GHashTable *lanpeek_discover_hash(int key_by_mac);
LANPEEK_API void lanpeek_delivery_item_free(lanpeek_delivery_item *item);

LANPEEK_END_DECLS

#endif
