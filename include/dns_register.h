/* Advertisement of the local device's services over DNS-SD. */
#ifndef LANPEEK_DNS_REGISTER_H
#define LANPEEK_DNS_REGISTER_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* Registers name.type on port 80 and keeps it registered. Returns 0, or -1. */
LANPEEK_API int dns_register_service(const char *name, const char *type, const char *mac_address,
                                     const char *product, GHashTable *txt);
/* 1 once the daemon has confirmed the current registration (under name, or under the name it
 * took after a conflict), else 0. */
LANPEEK_API int dns_register_service_done(const char *name, const char *type);
/* The name under which the daemon has confirmed name.type: name itself, or the name the
 * service took after a conflict on the LAN ("name (2)"). Newly allocated (g_free), or NULL
 * while the current registration is not confirmed. */
LANPEEK_API char *lanpeek_dns_register_service_name(const char *name, const char *type);
/* Withdraws name.type. Returns 0, or -1 when it was not registered. */
LANPEEK_API int dns_stop_service(const char *name, const char *type);

LANPEEK_END_DECLS

#endif
