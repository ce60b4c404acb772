// SPDX-License-Identifier: MIT
// Address-added events of the active network device, through the platform's libnet.

#include "address_change.h"

#include <libnet.h>

#include "internal.h"

namespace {

using AddressChangedFunc = void (*)(void);

// Process-wide; callers serialise subscribe and unsubscribe (lanpeek_init and lanpeek_destroy
// do, under their lifecycle lock).
net_subscription_t ipv4_subscription;
net_subscription_t ipv6_subscription;

void ipv4_address_added_cb(const char *, const void *, void *user_data) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sIPv4 address registered, restarting browsing...", "");
  reinterpret_cast<AddressChangedFunc>(user_data)();
}

void ipv6_address_added_cb(const char *, const void *, void *user_data) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%sIPv6 address registered, restarting browsing...", "");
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
int subscribe_on_device(net_device_t device, AddressChangedFunc callback) {
  auto *user_data = reinterpret_cast<void *>(callback);
  if (ipv4_subscription == 0 &&
      net_device_ipv4_event_address_subscribe(device, 0, ipv4_address_added_cb, user_data,
                                              &ipv4_subscription) != 0) {
    ipv4_subscription = 0;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to subscribe to IPv4 added", "");
    return 0;
  }
  if (ipv6_subscription == 0 &&
      net_device_ipv6_event_address_subscribe(device, 0, ipv6_address_added_cb, user_data,
                                              &ipv6_subscription) != 0) {
    ipv6_subscription = 0;
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to subscribe to IPv6 added", "");
    return 0;
  }
  return 1;
}

}  // namespace

int subscribe_address_changed(void (*callback)(void)) {
  if (net_init() != 0) {
    g_log(nullptr, LANPEEK_LOG_LEVEL_USER, "%sFailed to initialize libnet, aborting", "");
    return 0;
  }
  int result = 0;
  if (char *name = active_device_name()) {
    net_device_t device = nullptr;
    if (net_get_device_by_name(name, &device) == 0) {
      result = subscribe_on_device(device, callback);
      net_device_free(device);
    }
    g_free(name);
  }
  net_deinit();
  return result;
}

void unsubscribe_address_changed(void) {
  if (ipv4_subscription != 0) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sUnsubcribe from IPv4", "");
    net_device_ipv4_event_address_unsubscribe(ipv4_subscription);
    ipv4_subscription = 0;
  }
  if (ipv6_subscription != 0) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sUnsubcribe from IPv6", "");
    net_device_ipv6_event_address_unsubscribe(ipv6_subscription);
    ipv6_subscription = 0;
  }
}
