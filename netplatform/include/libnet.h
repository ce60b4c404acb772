/* SPDX-License-Identifier: MIT */
/* The network platform calls that liblanpeek uses: active devices, lookup by name, and
 * address-added event subscriptions. On devices the platform provides libnet.so.1; on Linux
 * hosts liblanpeek ships an rtnetlink implementation of exactly these calls. */
#ifndef LANPEEK_LIBNET_H
#define LANPEEK_LIBNET_H

#include <stdint.h>

#if defined(LANPEEK_NET_BUILDING)
#define NET_EXPORT __attribute__((visibility("default")))
#else
#define NET_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_device *net_device_t;
/* Non-zero while a subscription is in force. */
typedef uintptr_t net_subscription_t;

/* Called on the library's event thread. device_name is valid during the call only; address
 * points to a struct in_addr (IPv4 events) or struct in6_addr (IPv6 events). Each address added
 * to the device is reported once, when it becomes usable (an IPv6 address once duplicate
 * address detection has passed); changes to an address already there report nothing. */
typedef void (*net_address_event_cb)(const char *device_name, const void *address,
                                     void *user_data);

/* All calls returning int give 0 on success. */
NET_EXPORT int net_init(void);
NET_EXPORT int net_deinit(void);

/* *devices becomes a NULL-terminated array of the active devices (up and with carrier, not
 * loopback, with a usable address), the one carrying the IPv4 default route first; release with
 * net_device_array_free. Device queries and subscribing work between net_init and net_deinit;
 * subscriptions outlive net_deinit. */
NET_EXPORT int net_device_switching_get_active_devices(net_device_t **devices);
NET_EXPORT void net_device_array_free(net_device_t *devices);
/* *name stays valid as long as the device handle (or its array). */
NET_EXPORT int net_device_get_name(net_device_t device, const char **name);

NET_EXPORT int net_get_device_by_name(const char *name, net_device_t *device);
NET_EXPORT void net_device_free(net_device_t device);

/* flags: 0 (no flags are defined). The callback never runs on the subscribing thread from
 * inside the subscribe call. */
NET_EXPORT int net_device_ipv4_event_address_subscribe(net_device_t device, int flags,
                                                        net_address_event_cb callback,
                                                        void *user_data,
                                                        net_subscription_t *subscription);
NET_EXPORT int net_device_ipv6_event_address_subscribe(net_device_t device, int flags,
                                                        net_address_event_cb callback,
                                                        void *user_data,
                                                        net_subscription_t *subscription);
/* After these return the callback is not running and never runs again; they may be called
 * from inside the callback. */
NET_EXPORT int net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription);
NET_EXPORT int net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription);

#ifdef __cplusplus
}
#endif

#endif
