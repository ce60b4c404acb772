// SPDX-License-Identifier: MIT
// Discovery on the rtnetlink libnet: a new address on the active device restarts browsing.
// The DNS-SD side is the test double; the addresses are real, in a private namespace.
#include <gtest/gtest.h>
#include <lanpeek.h>
#include <libnet.h>

#include <string>
#include <vector>

#include "dnssd_double.h"
#include "log_capture.h"
#include "test_network.h"

namespace {

using dnssd_double::Kind;
using test_network::run;

// Takes its own init and deinit, so it works before lanpeek_init has run. A failure gives an empty
// list, which the polling caller below treats as not ready yet.
std::vector<std::string> active_names() {
  std::vector<std::string> names;
  if (net_init() != 0) {
    return names;
  }
  net_device_t *devices = nullptr;
  if (net_device_switching_get_active_devices(&devices) == 0) {
    // The array ends with a null entry, and the names are copied out before it is freed.
    for (net_device_t *d = devices; *d; ++d) {
      const char *name = nullptr;
      net_device_get_name(*d, &name);
      names.push_back(name ? name : "");
    }
    net_device_array_free(devices);
  }
  net_deinit();
  return names;
}

class DiscoveryOnNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = test_network::enter();
    if (!why.empty()) {
      // gtest runs TearDown even after a skip in SetUp, so on this path leave runs twice and
      // lanpeek_destroy runs without an init.
      test_network::leave();
      GTEST_SKIP() << why;
    }
    dnssd_double::reset();
    log_capture::clear();
  }

  void TearDown() override {
    lanpeek_destroy();
    test_network::leave();
    dnssd_double::reset();
  }
};

TEST_F(DiscoveryOnNet, AddressAddedOnTheActiveDeviceRestartsBrowsing) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  // The link may become active a little after the commands return, and discovery needs an active
  // device from the start.
  ASSERT_TRUE(
      test_network::wait_until([] { return active_names() == std::vector<std::string>{"vA"}; }));

  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0) << log_capture::dump();
  EXPECT_EQ(lanpeek_discover(), nullptr) << "nothing found yet";
  // The baseline for the restart below, which must raise this count from 1 to 2.
  ASSERT_EQ(dnssd_double::created_count(Kind::Browse), 1u);

  ASSERT_TRUE(run("ip addr add 198.18.0.2/24 dev vA"));
  EXPECT_TRUE(log_capture::wait_for(G_LOG_LEVEL_INFO, "Restart browsing..."))
      << log_capture::dump();
  // Exactly one warning, so the address that was there before discovery started was not reported
  // as new.
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_WARNING, "IPv4 address registered, restarting browsing..."),
      1u);
  EXPECT_TRUE(dnssd_double::wait_until([] {
    return dnssd_double::created_count(Kind::Browse) == 2;
  })) << "the restart starts a new browse";

  // With nodad the address is usable at once, without waiting for duplicate address detection.
  ASSERT_TRUE(run("ip addr add 2001:db8::1/64 dev vA nodad"));
  // The count runs from the start of the test, so the IPv4 restart is the first match and this one
  // the second.
  EXPECT_TRUE(log_capture::wait_for(G_LOG_LEVEL_INFO, "Restart browsing...", 2))
      << log_capture::dump();
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_WARNING, "IPv6 address registered, restarting browsing..."),
      1u);

  // Destroyed here rather than left to TearDown, so that references still open can be checked
  // before the double is reset.
  lanpeek_destroy();
  EXPECT_TRUE(dnssd_double::live_refs().empty());
}

}  // namespace
