// SPDX-License-Identifier: MIT
// Subscribing to address-added events of the active device through the libnet double.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "address_change.h"
#include "address_change_internal.h"
#include "libnet_double.h"
#include "log_capture.h"

namespace {

using libnet_double::Call;

std::atomic<int> g_first_calls{0};
std::atomic<int> g_second_calls{0};
void first_callback() {
  ++g_first_calls;
}
void second_callback() {
  ++g_second_calls;
}

class AddressChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libnet_double::reset();
    libnet_double::set_active_devices({std::string("eth0"), std::string("wlan0")});
    log_capture::clear();
    g_first_calls = 0;
    g_second_calls = 0;
  }
  void TearDown() override {
    unsubscribe_address_changed();
    EXPECT_TRUE(libnet_double::subscriptions().empty());
    // Every call leaves libnet as it found it, whatever path it took.
    EXPECT_EQ(libnet_double::open_inits(), 0);
    EXPECT_EQ(libnet_double::open_arrays(), 0);
    EXPECT_EQ(libnet_double::open_devices(), 0);
    libnet_double::reset();
  }
};

TEST_F(AddressChangeTest, SubscribesBothFamiliesOnTheFirstNamedDevice) {
  libnet_double::set_active_devices({std::nullopt, std::string("wlan0"), std::string("eth0")});
  ASSERT_EQ(subscribe_address_changed(first_callback), 1);
  const auto subs = libnet_double::subscriptions();
  ASSERT_EQ(subs.size(), 2u);
  for (const auto &s : subs) {
    EXPECT_EQ(s.device, "wlan0");
    EXPECT_EQ(s.flags, 0);
    EXPECT_NE(s.handle, 0u);
  }
  EXPECT_EQ(libnet_double::count(Call::Deinit), 1u);

  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(libnet_double::fire_ipv6(), 1);
  EXPECT_EQ(g_first_calls, 2);
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_WARNING, "IPv4 address registered, restarting browsing..."),
      1u);
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_WARNING, "IPv6 address registered, restarting browsing..."),
      1u);
}

TEST_F(AddressChangeTest, FailuresReturnZeroAndReleaseWhatTheyTook) {
  const struct {
    const char *what;
    std::optional<Call> fail;
    std::vector<std::optional<std::string>> devices;
    bool user_level;      // level 256 (no GLogLevelFlags value of its own), else a warning
    const char *message;  // nullptr: nothing logged
    size_t subscriptions_left;
  } cases[] = {
      {"init", Call::Init, {std::string("eth0")}, true, "Failed to initialize libnet, aborting", 0},
      {"device list",
       Call::GetActiveDevices,
       {std::string("eth0")},
       false,
       "Unable to get active interface",
       0},
      {"empty list", std::nullopt, {}, false, nullptr, 0},
      {"no named device", std::nullopt, {std::nullopt, std::nullopt}, false, nullptr, 0},
      {"lookup by name", Call::GetDeviceByName, {std::string("eth0")}, false, nullptr, 0},
      {"IPv4 subscription",
       Call::Ipv4Subscribe,
       {std::string("eth0")},
       true,
       "Failed to subscribe to IPv4 added",
       0},
      {"IPv6 subscription",
       Call::Ipv6Subscribe,
       {std::string("eth0")},
       true,
       "Failed to subscribe to IPv6 added",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    libnet_double::reset();
    log_capture::clear();
    libnet_double::set_active_devices(c.devices);
    if (c.fail)
      libnet_double::fail_next(*c.fail);
    EXPECT_EQ(subscribe_address_changed(first_callback), 0);
    if (c.message) {
      EXPECT_EQ(log_capture::count(c.user_level ? log_capture::kUserLevel : G_LOG_LEVEL_WARNING,
                                   c.message),
                1u)
          << log_capture::dump();
      EXPECT_EQ(log_capture::entries().size(), 1u) << log_capture::dump();
    } else {
      EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();
    }
    EXPECT_EQ(libnet_double::subscriptions().size(), c.subscriptions_left);
    if (c.fail == Call::Ipv4Subscribe) {
      EXPECT_EQ(libnet_double::count(Call::Ipv6Subscribe), 0u);
    }
    EXPECT_EQ(libnet_double::open_inits(), 0);
    EXPECT_EQ(libnet_double::open_arrays(), 0);
    EXPECT_EQ(libnet_double::open_devices(), 0);
    unsubscribe_address_changed();
  }
}

TEST_F(AddressChangeTest, RepeatedSubscribeKeepsTheFirstSubscriptions) {
  ASSERT_EQ(subscribe_address_changed(first_callback), 1);
  ASSERT_EQ(subscribe_address_changed(second_callback), 1);
  EXPECT_EQ(libnet_double::count(Call::Init), 2u);
  EXPECT_EQ(libnet_double::count(Call::GetDeviceByName), 2u);
  EXPECT_EQ(libnet_double::count(Call::Ipv4Subscribe), 1u);
  EXPECT_EQ(libnet_double::count(Call::Ipv6Subscribe), 1u);
  libnet_double::fire_ipv4();
  EXPECT_EQ(g_first_calls, 1);
  EXPECT_EQ(g_second_calls, 0);

  libnet_double::fail_next(Call::GetActiveDevices);
  EXPECT_EQ(subscribe_address_changed(second_callback), 0);
  EXPECT_EQ(libnet_double::subscriptions().size(), 2u);
}

TEST_F(AddressChangeTest, NullCallbackIsRefused) {
  EXPECT_EQ(subscribe_address_changed(nullptr), 0);
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_CRITICAL,
                               "subscribe_address_changed: assertion 'callback != NULL' failed"),
            1u)
      << log_capture::dump();
  EXPECT_TRUE(libnet_double::calls().empty());
}

TEST_F(AddressChangeTest, LibraryAndHostSubscriptionsAreKeptApart) {
  ASSERT_EQ(lanpeek_internal::subscribe_library_address_changed(second_callback), 1);
  ASSERT_EQ(subscribe_address_changed(first_callback), 1);
  EXPECT_EQ(libnet_double::subscriptions().size(), 4u);
  EXPECT_EQ(libnet_double::fire_ipv4(), 2);
  EXPECT_EQ(g_first_calls, 1);
  EXPECT_EQ(g_second_calls, 1);

  unsubscribe_address_changed();
  EXPECT_EQ(libnet_double::fire_ipv6(), 1);
  EXPECT_EQ(g_first_calls, 1);
  EXPECT_EQ(g_second_calls, 2);

  ASSERT_EQ(subscribe_address_changed(first_callback), 1);
  lanpeek_internal::unsubscribe_library_address_changed();
  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(g_first_calls, 2);
  EXPECT_EQ(g_second_calls, 2);
}

TEST_F(AddressChangeTest, RetryAfterIpv6FailureAddsOnlyIpv6) {
  libnet_double::fail_next(Call::Ipv6Subscribe);
  EXPECT_EQ(subscribe_address_changed(first_callback), 0);
  EXPECT_EQ(libnet_double::subscriptions().size(), 1u);
  EXPECT_EQ(subscribe_address_changed(first_callback), 1);
  EXPECT_EQ(libnet_double::count(Call::Ipv4Subscribe), 1u);
  EXPECT_EQ(libnet_double::count(Call::Ipv6Subscribe), 2u);
  EXPECT_EQ(libnet_double::subscriptions().size(), 2u);
}

TEST_F(AddressChangeTest, UnsubscribeDropsWhatExists) {
  libnet_double::fail_next(Call::Ipv6Subscribe);
  subscribe_address_changed(first_callback);
  log_capture::clear();
  unsubscribe_address_changed();
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Unsubcribe from IPv4"));
  EXPECT_EQ(log_capture::entries().size(), 1u) << log_capture::dump();
  EXPECT_EQ(libnet_double::count(Call::Ipv4Unsubscribe), 1u);
  EXPECT_EQ(libnet_double::count(Call::Ipv6Unsubscribe), 0u);

  const size_t calls = libnet_double::calls().size();
  log_capture::clear();
  unsubscribe_address_changed();
  EXPECT_EQ(libnet_double::calls().size(), calls);
  EXPECT_TRUE(log_capture::entries().empty());
  EXPECT_EQ(libnet_double::fire_ipv4(), 0);
  EXPECT_EQ(g_first_calls, 0);
}

}  // namespace
