// SPDX-License-Identifier: MIT
// Discovery from the caller's side: set-up, snapshots, address changes and tear-down, on the
// DNS-SD and libnet doubles.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "address_change.h"
#include "discovery_fixture.h"
#include "lanpeek_browser.h"

namespace discovery_test {
namespace {

using lanpeek_internal::discovery_state;

// A hang is the fault under test: report it and end the process instead of waiting forever.
// The bound is far beyond what a call takes, even in a sanitizer build on two loaded cores;
// with steps it bounds each step (a counter the call advances), not the whole.
void finish_within(std::future<void> &done, const std::atomic<int> *steps = nullptr) {
  constexpr std::chrono::seconds bound(60);
  int last = steps ? steps->load() : 0;
  while (done.wait_for(bound) != std::future_status::ready) {
    if (steps == nullptr || steps->load() == last) {
      fprintf(stderr, "call did not return within %lld s\n", static_cast<long long>(bound.count()));
      abort();
    }
    last = steps->load();
  }
  done.get();
}

TEST_F(DiscoveryTest, SnapshotsNeedAConfiguration) {
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(lanpeek_discover_hash(1), nullptr);
  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  lanpeek_destroy();
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(lanpeek_discover_hash(0), nullptr);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u);
  lanpeek_delivery_item_free(nullptr);
}

TEST_F(DiscoveryTest, FirstSnapshotStartsDiscoveryAndIsEmpty) {
  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(threads_named("LANPEEK").size(), 1u);
  EXPECT_FALSE(discovery_state().run);
  GHashTable *table = lanpeek_discover_hash(1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_hash_table_size(table), 0u);
  g_hash_table_destroy(table);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO,
                                    "Starting mdns discovery on interface: any in_index: 0"));
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_kelo-video._tcp");
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 1u);
}

TEST_F(DiscoveryTest, PeersShowOnceAddressedInListAndHashes) {
  start();
  announce("pending", {"macaddress=020000000000"}, "pending.local");
  add_addressed_peer("cam", "a2b2c3d4e5f6", "cam.local", "198.18.0.7", "Cam");
  add_addressed_peer("twin", "0a0b0c0d0e0f", "twin.local", "198.18.0.7", nullptr);

  {
    Snapshot snapshot;
    ASSERT_EQ(snapshot.size(), 2u) << "the peer without an address is left out";
    const lanpeek_delivery_item *cam = snapshot.find("cam");
    ASSERT_NE(cam, nullptr);
    EXPECT_STREQ(cam->ip_address, "198.18.0.7");
    EXPECT_STREQ(cam->mac_address, "A2B2C3D4E5F6");
    EXPECT_STREQ(cam->product, "Cam");
    EXPECT_EQ(snapshot.find("twin")->product, nullptr);
  }

  GHashTable *by_mac = lanpeek_discover_hash(1);
  ASSERT_EQ(g_hash_table_size(by_mac), 2u);
  auto *item = static_cast<lanpeek_delivery_item *>(g_hash_table_lookup(by_mac, "A2B2C3D4E5F6"));
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name, "cam");
  g_hash_table_destroy(by_mac);

  GHashTable *by_ip = lanpeek_discover_hash(0);
  EXPECT_EQ(g_hash_table_size(by_ip), 1u) << "two peers on one address give one entry";
  EXPECT_NE(g_hash_table_lookup(by_ip, "198.18.0.7"), nullptr);
  g_hash_table_destroy(by_ip);
}

TEST_F(DiscoveryTest, SnapshotItemsShareTxtAndOutliveTheCache) {
  start();
  announce("p", {"macaddress=a2b2c3d4e5f6", "k=v", "bare"}, "p.local");
  dnssd_double::queue_addr(addr_ref("p.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.3", 120);
  settle();
  GList *before = lanpeek_discover();
  ASSERT_EQ(g_list_length(before), 1u);
  auto *item = static_cast<lanpeek_delivery_item *>(before->data);
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(item->txt, "k")), "v");

  // Releasing an item leaves the cached peer whole.
  {
    Snapshot other;
    lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(other.list->data));
    other.list->data = nullptr;
  }
  Snapshot again;
  ASSERT_NE(again.find("p"), nullptr);
  EXPECT_EQ(g_hash_table_size(again.find("p")->txt), 2u);

  // An address change empties the cache; the earlier snapshot keeps its items.
  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_WARNING,
                                    "IPv4 address registered, restarting browsing..."));
  EXPECT_EQ(Snapshot().size(), 0u);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u);
  EXPECT_STREQ(item->name, "p");
  EXPECT_TRUE(g_hash_table_contains(item->txt, "bare"));
  g_list_free_full(before, [](gpointer p) {
    lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(p));
  });
}

TEST_F(DiscoveryTest, AddressChangeBeforeAnySnapshotOnlyLogs) {
  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(libnet_double::fire_ipv6(), 1);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Restart browsing..."));
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_WARNING, "Could not stop browsing."));
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u);
}

TEST_F(DiscoveryTest, InitReplacesConfigurationOnlyWhileNotDiscovering) {
  char product[] = "cam";
  char *products[] = {product, nullptr};
  ASSERT_EQ(lanpeek_init(nullptr, "_a._tcp", nullptr, nullptr), 0);
  const auto thread = threads_named("LANPEEK");
  ASSERT_EQ(lanpeek_init(nullptr, "_b._tcp", products, nullptr), 0);
  EXPECT_EQ(threads_named("LANPEEK"), thread) << "the thread is reused";
  EXPECT_EQ(libnet_double::subscriptions().size(), 2u) << "one per family, not stacked";
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_b._tcp");

  EXPECT_EQ(lanpeek_init(nullptr, "_c._tcp", nullptr, nullptr), -1);
  EXPECT_TRUE(
      log_capture::contains(G_LOG_LEVEL_WARNING, "Invalid init call during discover process"));
  EXPECT_TRUE(discovery_state().run);
  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_b._tcp") << "configuration kept";
}

TEST_F(DiscoveryTest, FailedSubscriptionLeavesNoConfiguration) {
  libnet_double::fail_next(libnet_double::Call::Init);
  EXPECT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(
      log_capture::contains(log_capture::kUserLevel, "Could not subscribe to address changes."));
  EXPECT_EQ(lanpeek_discover(), nullptr);
  const auto state = discovery_state();
  EXPECT_TRUE(state.thread);
  EXPECT_FALSE(state.config);
  EXPECT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_TRUE(discovery_state().run);
}

TEST_F(DiscoveryTest, DestroyIsRepeatableAndInitStartsAFreshThread) {
  lanpeek_destroy();
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "p.local", "198.18.0.4");
  const auto first = threads_named("LANPEEK");
  lanpeek_destroy();
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Stopping mdns discovery on interface: any"));
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Unsubcribe from IPv4"));
  EXPECT_TRUE(dnssd_double::live_refs().empty());
  EXPECT_TRUE(no_thread_named("LANPEEK"));
  lanpeek_destroy();

  start();
  EXPECT_TRUE(dnssd_double::wait_until([] { return threads_named("LANPEEK").size() == 1; }));
  add_addressed_peer("p", "a2b2c3d4e5f6", "p.local", "198.18.0.4");
  EXPECT_EQ(Snapshot().size(), 1u);
}

// ---- tear-down and set-up against callbacks waiting for the lock

TEST_F(DiscoveryTest, DestroyReturnsWhileADispatchWaitsForTheLock) {
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "p.local", "198.18.0.4");
  std::future<void> destroyer;
  bool blocked = false;
  lanpeek_internal::with_discovery_lock([&] {
    dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "q");
    blocked = wait_thread_blocked("LANPEEK");
    destroyer = std::async(std::launch::async, lanpeek_destroy);
  });
  EXPECT_TRUE(blocked);
  finish_within(destroyer);
  EXPECT_TRUE(no_thread_named("LANPEEK"));
}

TEST_F(DiscoveryTest, DestroyReturnsWhileAnAddressEventWaitsForTheLock) {
  start();
  bool blocked = false;
  std::future<void> destroyer;
  lanpeek_internal::with_discovery_lock([&] {
    libnet_double::fire_ipv4_async();
    // Of the threads that are not this test's own, one is now waiting for the lock.
    blocked = dnssd_double::wait_until([] {
      return log_capture::contains(G_LOG_LEVEL_WARNING,
                                   "IPv4 address registered, restarting browsing...");
    });
    destroyer = std::async(std::launch::async, lanpeek_destroy);
  });
  ASSERT_TRUE(blocked);
  finish_within(destroyer);
  libnet_double::wait_events();
  EXPECT_TRUE(libnet_double::subscriptions().empty());
}

TEST_F(DiscoveryTest, InitAndAddressEventsDoNotDeadlock) {
  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) libnet_double::fire_ipv4();
  });
  std::atomic<int> done{0};
  auto cycles = std::async(std::launch::async, [&done] {
    for (int i = 0; i < 100; ++i) {
      lanpeek_destroy();
      EXPECT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
      GList *snapshot = lanpeek_discover();
      g_list_free_full(snapshot, [](gpointer p) {
        lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(p));
      });
      ++done;
    }
  });
  finish_within(cycles, &done);
  stop = true;
  events.join();
}

// ---- the host's own address subscription beside the library's

std::atomic<int> s_host_events{0};
void count_host_event() {
  ++s_host_events;
}

TEST_F(DiscoveryTest, HostAndLibraryEachGetAddressEventsAndDropOnlyTheirOwn) {
  s_host_events = 0;
  start();
  ASSERT_EQ(subscribe_address_changed(count_host_event), 1);
  EXPECT_EQ(libnet_double::fire_ipv4(), 2);
  EXPECT_EQ(s_host_events, 1);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u) << "the library restarted browsing";

  unsubscribe_address_changed();
  EXPECT_EQ(libnet_double::fire_ipv6(), 1);
  EXPECT_EQ(s_host_events, 1);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 3u) << "the library's subscription stays";

  ASSERT_EQ(subscribe_address_changed(count_host_event), 1);
  lanpeek_destroy();
  EXPECT_EQ(libnet_double::fire_ipv4(), 1);
  EXPECT_EQ(s_host_events, 2) << "the host's subscription outlives the library's";
  unsubscribe_address_changed();
}

// ---- lanpeek_destroy from inside a host callback

std::atomic<int> s_destroys_returned{0};
void destroy_from_callback() {
  lanpeek_destroy();
  ++s_destroys_returned;
}

bool wait_destroys_returned(int n) {
  return dnssd_double::wait_until([n] { return s_destroys_returned >= n; });
}

TEST_F(DiscoveryTest, DestroyFromAnAddressCallbackReturns) {
  s_destroys_returned = 0;
  // Subscribed before lanpeek_init, so that the host's callback runs first on an event.
  ASSERT_EQ(subscribe_address_changed(destroy_from_callback), 1);
  start();

  // Alone: the callback tears discovery down itself.
  libnet_double::fire_ipv4_async();
  ASSERT_TRUE(wait_destroys_returned(1));
  libnet_double::wait_events();
  EXPECT_FALSE(discovery_state().thread);
  EXPECT_TRUE(no_thread_named("LANPEEK"));

  // While another thread's lanpeek_destroy is under way (held up behind the discovery lock),
  // the callback returns at once and leaves the work to that call, which may be waiting for it.
  start();
  std::atomic<int> tid{0};
  std::atomic<bool> other_returned{false};
  std::thread other;
  lanpeek_internal::with_discovery_lock([&] {
    other = std::thread([&] {
      tid = static_cast<int>(syscall(SYS_gettid));
      lanpeek_destroy();
      other_returned = true;
    });
    ASSERT_TRUE(dnssd_double::wait_until([&] { return tid != 0; }));
    ASSERT_TRUE(wait_thread_blocked_tid(tid));
    libnet_double::fire_ipv4_async();
    if (!wait_destroys_returned(2)) {
      fprintf(stderr, "lanpeek_destroy in the callback waits for the other lanpeek_destroy\n");
      abort();
    }
  });
  if (!dnssd_double::wait_until([&] { return other_returned.load(); }, std::chrono::seconds(10))) {
    fprintf(stderr, "the other lanpeek_destroy did not return\n");
    abort();
  }
  other.join();
  libnet_double::wait_events();
  EXPECT_FALSE(discovery_state().thread);
  unsubscribe_address_changed();
}

// Discovery and the browser handles run on one engine thread, which lives while either needs
// it: neither face's tear-down may take it from the other.
TEST_F(DiscoveryTest, DiscoveryAndBrowsersShareOneThread) {
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  start();
  lanpeek_browser *browser = lanpeek_browser_new(&o, nullptr, cb, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(threads_named("LANPEEK").size(), 1u);
  lanpeek_browser_free(browser);
  add_addressed_peer("p", "a2b2c3d4e5f6", "p.local", "198.18.0.4");
  EXPECT_EQ(Snapshot().size(), 1u) << "discovery goes on after the last browser";

  browser = lanpeek_browser_new(&o, nullptr, cb, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  lanpeek_destroy();
  EXPECT_FALSE(discovery_state().thread);
  EXPECT_EQ(threads_named("LANPEEK").size(), 1u) << "the browser still needs the thread";
  lanpeek_browser_free(browser);
  EXPECT_TRUE(no_thread_named("LANPEEK"));
}

// The same from a handle's callback: its events run on the caller's context, which is a
// library callback as much as an address event is.
TEST_F(DiscoveryTest, DestroyFromAHandleCallbackReturns) {
  s_destroys_returned = 0;
  start();
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  std::thread caller([loop] { g_main_loop_run(loop); });
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {
    destroy_from_callback();
  };
  lanpeek_browser *browser = lanpeek_browser_new(&o, context, cb, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  DNSServiceRef handle_browse = dnssd_double::last_ref(Kind::Browse).ref;
  std::atomic<int> tid{0};
  std::thread other;
  lanpeek_internal::with_discovery_lock([&] {
    other = std::thread([&] {
      tid = static_cast<int>(syscall(SYS_gettid));
      lanpeek_destroy();
    });
    ASSERT_TRUE(dnssd_double::wait_until([&] { return tid != 0; }));
    ASSERT_TRUE(wait_thread_blocked_tid(tid));
    dnssd_double::hang_up(handle_browse);  // DAEMON_DOWN on the caller's context
    if (!wait_destroys_returned(1)) {
      fprintf(stderr, "lanpeek_destroy in a browser callback waits for the other one\n");
      abort();
    }
  });
  other.join();
  lanpeek_browser_free(browser);
  g_main_loop_quit(loop);
  caller.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace discovery_test
