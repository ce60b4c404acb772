/* SPDX-License-Identifier: MIT */
// A libnet double for unit tests: implements the libnet.h calls with a scripted device list
// and scripted failures; address events are fired from a thread of its own, as the platform
// library would. Unsubscribing waits for a running callback, unless called from inside it.
#ifndef LANPEEK_TESTS_LIBNET_DOUBLE_H
#define LANPEEK_TESTS_LIBNET_DOUBLE_H

#include <libnet.h>

#include <optional>
#include <string>
#include <vector>

namespace libnet_double {

enum class Call {
  Init,
  Deinit,
  GetActiveDevices,
  GetName,
  ArrayFree,
  GetDeviceByName,
  DeviceFree,
  Ipv4Subscribe,
  Ipv6Subscribe,
  Ipv4Unsubscribe,
  Ipv6Unsubscribe
};

// Clears everything: devices, failures, subscriptions, the call log.
void reset();
// The active devices, in order; std::nullopt stands for a device without a name.
void set_active_devices(const std::vector<std::optional<std::string>> &devices);
// Names that net_get_device_by_name knows (by default the named active devices).
void set_known_devices(const std::vector<std::string> &names);
// The next call of that kind returns `result` (non-zero) and does nothing else.
void fail_next(Call call, int result = -1);

// Every call made since reset(), in order.
std::vector<Call> calls();
size_t count(Call call);
// net_init calls not yet matched by net_deinit; device arrays and handles not yet freed.
int open_inits();
int open_arrays();
int open_devices();

struct Subscription {
  net_subscription_t handle;
  bool ipv6;
  std::string device;
  int flags;
  void *user_data;
};
std::vector<Subscription> subscriptions();  // in force now

// Fires an address-added event for every subscription of that family on the event thread
// and waits until the callbacks have returned. Returns how many callbacks ran.
int fire_ipv4(const std::string &device = "");
int fire_ipv6(const std::string &device = "");
// The same without waiting; join with wait_events().
void fire_ipv4_async(const std::string &device = "");
void fire_ipv6_async(const std::string &device = "");
void wait_events();

}  // namespace libnet_double

#endif
