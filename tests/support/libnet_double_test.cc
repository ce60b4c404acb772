// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>

#include "dnssd_double.h"
#include "libnet_double.h"

namespace {

using libnet_double::Call;

class LibnetDouble : public testing::Test {
 protected:
  void SetUp() override { libnet_double::reset(); }
  void TearDown() override { libnet_double::reset(); }
};

TEST_F(LibnetDouble, DevicesNamesAndScriptedFailures) {
  libnet_double::set_active_devices({std::nullopt, "eth0"});
  net_device_t *devices = nullptr;
  ASSERT_EQ(net_device_switching_get_active_devices(&devices), 0);
  const char *name = nullptr;
  net_device_get_name(devices[0], &name);
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(net_device_get_name(devices[1], &name), 0);
  EXPECT_STREQ(name, "eth0");
  EXPECT_EQ(devices[2], nullptr);
  EXPECT_EQ(libnet_double::open_arrays(), 1);
  net_device_array_free(devices);
  EXPECT_EQ(libnet_double::open_arrays(), 0);

  net_device_t device = nullptr;
  EXPECT_NE(net_get_device_by_name("wlan0", &device), 0);
  ASSERT_EQ(net_get_device_by_name("eth0", &device), 0);
  EXPECT_EQ(libnet_double::open_devices(), 1);
  net_device_free(device);

  libnet_double::fail_next(Call::Init, -7);
  EXPECT_EQ(net_init(), -7);
  EXPECT_EQ(libnet_double::open_inits(), 0);
  EXPECT_EQ(net_init(), 0);
  EXPECT_EQ(libnet_double::open_inits(), 1);
  EXPECT_EQ(libnet_double::count(Call::Init), 2u);
  EXPECT_EQ(libnet_double::calls().front(), Call::GetActiveDevices);
}

struct Events {
  std::atomic<int> v4{0}, v6{0};
  std::atomic<GThread *> thread{nullptr};
  std::atomic<bool> unsubscribe_inside{false};
  std::atomic<bool> release{true};
  std::atomic<bool> inside{false};
  net_subscription_t handle = 0;
};

void on_v4(const char *device, const void *address, void *data) {
  auto *events = static_cast<Events *>(data);
  EXPECT_STREQ(device, "eth0");
  EXPECT_NE(static_cast<const in_addr *>(address)->s_addr, 0u);
  events->thread.store(g_thread_self());
  events->inside.store(true);
  while (!events->release.load()) g_usleep(100);
  if (events->unsubscribe_inside.load()) {
    EXPECT_EQ(net_device_ipv4_event_address_unsubscribe(events->handle), 0);
  }
  events->v4++;
  events->inside.store(false);
}

void on_v6(const char *, const void *, void *data) {
  static_cast<Events *>(data)->v6++;
}

TEST_F(LibnetDouble, EventsRunOnTheirOwnThreadAndStopWithTheirSubscription) {
  libnet_double::set_active_devices({"eth0"});
  net_device_t device = nullptr;
  ASSERT_EQ(net_get_device_by_name("eth0", &device), 0);
  Events events;
  net_subscription_t v6 = 0;
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(device, 0, on_v4, &events, &events.handle), 0);
  ASSERT_EQ(net_device_ipv6_event_address_subscribe(device, 0, on_v6, &events, &v6), 0);
  net_device_free(device);
  ASSERT_EQ(libnet_double::subscriptions().size(), 2u);

  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(libnet_double::fire_ipv6("eth0"), 1);
  EXPECT_EQ(libnet_double::fire_ipv6("eth1"), 0);
  EXPECT_EQ(events.v4.load(), 1);
  EXPECT_EQ(events.v6.load(), 1);
  EXPECT_NE(events.thread.load(), g_thread_self());

  // From inside the callback: returns at once, and the callback never runs again.
  events.unsubscribe_inside.store(true);
  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(libnet_double::fire_ipv4(), 0);
  EXPECT_EQ(libnet_double::subscriptions().size(), 1u);

  // From another thread: waits until the running callback has returned.
  struct Blocking {
    std::atomic<bool> inside{false}, release{false};
  } blocking;
  net_device_t again = nullptr;
  ASSERT_EQ(net_get_device_by_name("eth0", &again), 0);
  net_subscription_t slow = 0;
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(
                again, 0,
                [](const char *, const void *, void *data) {
                  auto *b = static_cast<Blocking *>(data);
                  b->inside.store(true);
                  while (!b->release.load()) g_usleep(100);
                  b->inside.store(false);
                },
                &blocking, &slow),
            0);
  net_device_free(again);
  libnet_double::fire_ipv4_async();
  ASSERT_TRUE(dnssd_double::wait_until([&] { return blocking.inside.load(); }));
  GThread *releaser = g_thread_new(
      "release",
      [](gpointer data) -> gpointer {
        g_usleep(20000);
        static_cast<Blocking *>(data)->release.store(true);
        return nullptr;
      },
      &blocking);
  EXPECT_EQ(net_device_ipv4_event_address_unsubscribe(slow), 0);
  EXPECT_FALSE(blocking.inside.load());
  g_thread_join(releaser);
  libnet_double::wait_events();
  EXPECT_EQ(net_device_ipv6_event_address_unsubscribe(v6), 0);
  EXPECT_NE(net_device_ipv6_event_address_unsubscribe(v6), 0);
  EXPECT_TRUE(libnet_double::subscriptions().empty());
}

}  // namespace
