// SPDX-License-Identifier: MIT
// What the rtnetlink libnet refuses, and its init count. Read-only on the host's network.
#include <gtest/gtest.h>
#include <libnet.h>

#include <functional>
#include <string>

namespace {

// A valid callback for the calls below, so that where a subscription is refused, the argument
// under test is the reason.
void ignore_event(const char *, const void *, void *) {}

// True only if both kinds of query succeed. The results are freed even after a failed query, so
// outside init the free functions are called with whatever the failed call left, null here at the
// start.
bool can_query() {
  net_device_t device = nullptr;
  bool found = net_get_device_by_name("lo", &device) == 0;
  net_device_free(device);
  net_device_t *devices = nullptr;
  bool listed = net_device_switching_get_active_devices(&devices) == 0;
  net_device_array_free(devices);
  return found && listed;
}

// Walks the init count through 0, 2, 1 and 0. Queries must still work at 1, after the first of two
// deinits, and a deinit at 0 must fail both before and after.
TEST(NetContract, QueriesWorkOnlyBetweenInitAndTheMatchingDeinit) {
  EXPECT_FALSE(can_query());
  EXPECT_NE(net_deinit(), 0);
  ASSERT_EQ(net_init(), 0);
  ASSERT_EQ(net_init(), 0);
  EXPECT_TRUE(can_query());
  ASSERT_EQ(net_deinit(), 0);
  EXPECT_TRUE(can_query());
  ASSERT_EQ(net_deinit(), 0);
  EXPECT_FALSE(can_query());
  EXPECT_NE(net_deinit(), 0);
}

TEST(NetContract, BadArgumentsAndUnknownNamesFail) {
  ASSERT_EQ(net_init(), 0);
  net_device_t lo = nullptr;
  ASSERT_EQ(net_get_device_by_name("lo", &lo), 0);
  net_subscription_t ipv4 = 0;
  // A live IPv4 handle, needed to show that the IPv6 unsubscribe refuses it and that it survives
  // net_deinit below.
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(lo, 0, ignore_event, nullptr, &ipv4), 0);

  // Shared by the failing calls and checked after the loop, so a call that fails yet writes its
  // output is caught.
  net_device_t device = nullptr;
  const char *name = nullptr;
  net_subscription_t handle = 0;
  // Longer than a Linux interface name can be, which is 15 characters and a NUL.
  const std::string long_name(64, 'x');
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"unknown name", [&] { return net_get_device_by_name("no-such-dev0", &device); }},
      {"empty name", [&] { return net_get_device_by_name("", &device); }},
      {"overlong name", [&] { return net_get_device_by_name(long_name.c_str(), &device); }},
      {"null name", [&] { return net_get_device_by_name(nullptr, &device); }},
      {"null device out", [&] { return net_get_device_by_name("lo", nullptr); }},
      {"null array out", [&] { return net_device_switching_get_active_devices(nullptr); }},
      {"name of null", [&] { return net_device_get_name(nullptr, &name); }},
      {"null name out", [&] { return net_device_get_name(lo, nullptr); }},
      {"subscribe null device",
       [&] {
         return net_device_ipv4_event_address_subscribe(nullptr, 0, ignore_event, nullptr, &handle);
       }},
      {"subscribe unknown flags",
       [&] {
         // Same call as a valid one except for flags 1, where the other calls pass 0.
         return net_device_ipv6_event_address_subscribe(lo, 1, ignore_event, nullptr, &handle);
       }},
      {"subscribe null callback",
       [&] { return net_device_ipv6_event_address_subscribe(lo, 0, nullptr, nullptr, &handle); }},
      {"subscribe null out",
       [&] {
         return net_device_ipv4_event_address_subscribe(lo, 0, ignore_event, nullptr, nullptr);
       }},
      {"unsubscribe 0", [&] { return net_device_ipv4_event_address_unsubscribe(0); }},
      {"unsubscribe unknown",
       [&] { return net_device_ipv4_event_address_unsubscribe(ipv4 + 100); }},
      {"unsubscribe with the other family",
       [&] { return net_device_ipv6_event_address_unsubscribe(ipv4); }},
  };
  // The label tells which case failed, since the expectation is the same line for them all.
  for (const Case &c : cases) {
    EXPECT_NE(c.call(), 0) << c.what;
  }
  // Both still hold their initial values, so no refused call handed out a device or a handle.
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(handle, 0u);

  // Matches the single net_init above and brings the count back to 0.
  ASSERT_EQ(net_deinit(), 0);
  // Subscriptions outlive the library's use, and calls made outside it fail.
  EXPECT_NE(net_device_ipv6_event_address_subscribe(lo, 0, ignore_event, nullptr, &handle), 0);
  // Succeeding here also proves that the IPv6 unsubscribe in the table left this subscription in
  // place.
  EXPECT_EQ(net_device_ipv4_event_address_unsubscribe(ipv4), 0);
  net_device_free(lo);
}

}  // namespace
