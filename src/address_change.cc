// SPDX-License-Identifier: MIT
// Address-added events of the active network device, through the platform's libnet.

#include "address_change.h"

#include <libnet.h>

#include "address_change_internal.h"
#include "engine/callback_scope.h"
#include "internal.h"

namespace {

using AddressChangedFunc = void (*)(void);

// One caller's pair of subscriptions. The host's and the library's are kept apart so that
// each gets its own events and neither can drop the other's. Each pair is serialised by its
// callers (the library's by lanpeek_init and lanpeek_destroy).
struct Subscriber {
  net_subscription_t ipv4;
  net_subscription_t ipv6;
};
Subscriber s_host;
Subscriber s_library;

void ipv4_address_added_cb(const char *, const void *, void *user_data) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sIPv4 address registered, restarting browsing...", "");
  lanpeek_engine::CallbackScope scope;
  reinterpret_cast<AddressChangedFunc>(user_data)();
}

void ipv6_address_added_cb(const char *, const void *, void *user_data) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sIPv6 address registered, restarting browsing...", "");
  lanpeek_engine::CallbackScope scope;
  reinterpret_cast<AddressChangedFunc>(user_data)();
}

// The name of the first active device that has one, as a copy of our own; NULL when none.
// Called between net_init and net_deinit.
char *active_device_name() {
  net_device_t *devices = nullptr;
  if (net_device_switching_get_active_devices(&devices) != 0) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sUnable to get active interface", "");
    return nullptr;
  }
  char *name = nullptr;
  for (net_device_t *device = devices; device && *device && name == nullptr; ++device) {
    const char *device_name = nullptr;
    net_device_get_name(*device, &device_name);
    name = g_strdup(device_name);
  }
  if (devices)
    net_device_array_free(devices);
  return name;
}

// Called between net_init and net_deinit. Returns 1 when both subscriptions are in force.
int subscribe_on_device(Subscriber *subscriber, net_device_t device, AddressChangedFunc callback) {
  auto *user_data = reinterpret_cast<void *>(callback);
  if (subscriber->ipv4 == 0 &&
      net_device_ipv4_event_address_subscribe(device, 0, ipv4_address_added_cb, user_data,
                                              &subscriber->ipv4) != 0) {
    subscriber->ipv4 = 0;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to subscribe to IPv4 added", "");
    return 0;
  }
  if (subscriber->ipv6 == 0 &&
      net_device_ipv6_event_address_subscribe(device, 0, ipv6_address_added_cb, user_data,
                                              &subscriber->ipv6) != 0) {
    subscriber->ipv6 = 0;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to subscribe to IPv6 added", "");
    return 0;
  }
  return 1;
}

// Serialised by the subscriber's callers.
int subscribe(Subscriber *subscriber, AddressChangedFunc callback) {
  if (net_init() != 0) {
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to initialize libnet, aborting", "");
    return 0;
  }
  int result = 0;
  if (char *name = active_device_name()) {
    net_device_t device = nullptr;
    if (net_get_device_by_name(name, &device) == 0) {
      result = subscribe_on_device(subscriber, device, callback);
      net_device_free(device);
    }
    g_free(name);
  }
  net_deinit();
  return result;
}

// Serialised by the subscriber's callers.
void unsubscribe(Subscriber *subscriber) {
  if (subscriber->ipv4 != 0) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sUnsubcribe from IPv4", "");
    net_device_ipv4_event_address_unsubscribe(subscriber->ipv4);
    subscriber->ipv4 = 0;
  }
  if (subscriber->ipv6 != 0) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sUnsubcribe from IPv6", "");
    net_device_ipv6_event_address_unsubscribe(subscriber->ipv6);
    subscriber->ipv6 = 0;
  }
}

}  // namespace

int subscribe_address_changed(void (*callback)(void)) {
  // Without this, the first address event would jump to address 0 on libnet's event thread.
  LANPEEK_RETURN_VAL_IF_FAIL("subscribe_address_changed", callback != NULL, 0);
  return subscribe(&s_host, callback);
}

void unsubscribe_address_changed(void) {
  unsubscribe(&s_host);
}

namespace lanpeek_internal {

int subscribe_library_address_changed(void (*callback)(void)) {
  return subscribe(&s_library, callback);
}

void unsubscribe_library_address_changed() {
  unsubscribe(&s_library);
}

}  // namespace lanpeek_internal
