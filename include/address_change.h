/* Address-added events of the active network device. */
#ifndef LANPEEK_ADDRESS_CHANGE_H
#define LANPEEK_ADDRESS_CHANGE_H

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* Calls callback on the platform's event thread whenever an IPv4 or IPv6 address is added
 * to the active device. Returns 1 when both subscriptions are in force, else 0 (also for a
 * NULL callback). The host's subscription is its own: lanpeek_init keeps a separate one, and
 * unsubscribe_address_changed drops only the host's. */
LANPEEK_API int subscribe_address_changed(void (*callback)(void));
LANPEEK_API void unsubscribe_address_changed(void);

LANPEEK_END_DECLS

#endif
