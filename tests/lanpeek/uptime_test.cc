// SPDX-License-Identifier: MIT
// What a run meets in weeks of uptime: hosts that never answer an address query, peers that
// move or leave mid-resolve, floods of names, and a browse that ends on its own.

#include "discovery_fixture.h"

namespace discovery_test {
namespace {

using lanpeek_internal::discovery_state;
using lanpeek_internal::peer_info;

constexpr const char kMac[] = "macaddress=0a1b2c3d4e5f";
constexpr DNSServiceErrorType kUnknown = kDNSServiceErr_Unknown;

size_t warnings(const std::string &message) {
  return log_capture::count(G_LOG_LEVEL_WARNING, message);
}

size_t live(Kind kind) {
  return dnssd_double::live_refs(kind).size();
}

class UptimeTest : public DiscoveryTest {
 protected:
  void TearDown() override {
    lanpeek_internal::reset_request_limits();
    DiscoveryTest::TearDown();
  }

  // Browse Adds for every name, then one resolve reply each with host <name>.local.
  void announce_all(const std::vector<std::string> &names) {
    for (const auto &name : names) announce(name, {kMac}, name + ".local");
  }
};

TEST_F(UptimeTest, OneAddressQueryPerPeerWhateverTheRestartsAndMoves) {
  start();
  // A host without an A record answers nothing; each re-resolve (idle restarts, repeated
  // announcements) replaces its query instead of adding one.
  for (int i = 0; i < 5; ++i) announce("v6only", {kMac}, "v6only.local");
  EXPECT_EQ(dnssd_double::created_count(Kind::AddrInfo), 5u);
  EXPECT_EQ(live(Kind::AddrInfo), 1u);
  manual_clock::advance_s(600);
  settle();
  ASSERT_EQ(dnssd_double::created_count(Kind::Browse), 2u);
  announce("v6only", {kMac}, "v6only.local");
  EXPECT_EQ(live(Kind::AddrInfo), 1u);
  EXPECT_EQ(discovery_state().address_queries, 1u);

  // A peer that moves while its old host's answer is on its way: whichever the loop serves
  // first, the peer never shows the old host's address under the new name.
  const DNSServiceRef resolve = announce("mover", {kMac}, "h1.local", kDNSServiceFlagsMoreComing);
  const DNSServiceRef old_query = addr_ref("h1.local");
  ASSERT_NE(old_query, nullptr);
  lanpeek_internal::with_discovery_lock([&] {
    dnssd_double::queue_addr(old_query, kDNSServiceFlagsAdd, kBrowseInterface, 0, "198.18.0.1",
                             120);
    dnssd_double::queue_resolve(resolve, 0, kBrowseInterface, 0, "h2.local", txt({kMac}));
  });
  settle();
  EXPECT_EQ(peer_info("mover").host_name, "h2.local");
  EXPECT_EQ(peer_info("mover").ip_address, "");
  EXPECT_EQ(addr_ref("h1.local"), nullptr);
  dnssd_double::queue_addr(addr_ref("h2.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.2", 120);
  settle();
  EXPECT_EQ(peer_info("mover").ip_address, "198.18.0.2");
}

TEST_F(UptimeTest, UnansweredAddressQueryEndsAndThePeerWaitsForTheNextResolve) {
  start();
  // Never answered.
  announce("silent", {kMac}, "silent.local");
  // Answered once, then gone quiet without a goodbye: its refresh at 120 s finds nobody.
  add_addressed_peer("quiet", "0a1b2c3d4e60", "quiet.local", "198.18.0.9");
  ASSERT_NE(Snapshot().find("quiet"), nullptr);

  manual_clock::advance_s(120);
  manual_clock::advance_s(119);
  EXPECT_EQ(live(Kind::AddrInfo), 2u) << "the silent query and the refresh of the quiet one";
  manual_clock::advance_s(1);
  settle();
  EXPECT_EQ(warnings("No IPv4 address for peer silent (host silent.local) after 240 s; leaving "
                     "it out until it is resolved again"),
            1u)
      << log_capture::dump();
  EXPECT_EQ(live(Kind::AddrInfo), 1u);
  EXPECT_NE(Snapshot().find("quiet"), nullptr) << "its refresh is not yet overdue";

  manual_clock::advance_s(120);
  settle();
  EXPECT_EQ(warnings("No IPv4 address for peer quiet (host quiet.local) after 240 s; leaving it "
                     "out until it is resolved again"),
            1u);
  EXPECT_EQ(live(Kind::AddrInfo), 0u);
  EXPECT_EQ(Snapshot().size(), 0u) << "an address nobody confirms is not handed out";
  EXPECT_TRUE(peer_info("quiet").found);
  EXPECT_FALSE(peer_info("quiet").refresh_pending);

  // Nothing more happens until the peer is resolved again; then it is back.
  const size_t queries = dnssd_double::created_count(Kind::AddrInfo);
  manual_clock::advance_s(3600);
  EXPECT_EQ(dnssd_double::created_count(Kind::AddrInfo), queries);
  announce("quiet", {kMac}, "quiet.local");
  dnssd_double::queue_addr(addr_ref("quiet.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.10", 120);
  settle();
  Snapshot back;
  ASSERT_NE(back.find("quiet"), nullptr);
  EXPECT_STREQ(back.find("quiet")->ip_address, "198.18.0.10");
}

TEST_F(UptimeTest, RemoveEndsEverythingStillAskedAboutTheInstance) {
  start();
  // Gone while its resolve is in flight: the late answer can no longer cache it.
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "ghost");
  settle();
  const DNSServiceRef resolve = dnssd_double::last_ref(Kind::Resolve).ref;
  ASSERT_NE(resolve, nullptr);
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "ghost");
  settle();
  EXPECT_FALSE(dnssd_double::is_live(resolve));

  // Gone while its resolve is still outstanding with more to come and its address unknown.
  const DNSServiceRef both = announce("half", {kMac}, "half.local", kDNSServiceFlagsMoreComing);
  const DNSServiceRef query = addr_ref("half.local");
  ASSERT_TRUE(dnssd_double::is_live(both) && query != nullptr);
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "half");
  settle();
  EXPECT_FALSE(dnssd_double::is_live(both));
  EXPECT_FALSE(dnssd_double::is_live(query));

  // Gone while waiting for a slot: it never starts.
  lanpeek_internal::set_request_limits(1, G_MAXINT64);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "queued");
  settle();
  EXPECT_EQ(discovery_state().waiting, 1u);
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "queued");
  settle();
  EXPECT_EQ(discovery_state().waiting, 0u);

  EXPECT_EQ(discovery_state().requests, 1u) << "only the browse";
  EXPECT_EQ(discovery_state().peers, 0u);
  EXPECT_EQ(discovery_state().resolves + discovery_state().address_queries, 0u);
}

TEST_F(UptimeTest, RequestLimitQueuesNewestFirstAndUnansweredGiveWay) {
  // The browse and three more.
  lanpeek_internal::set_request_limits(4, G_MAXINT64);
  start();
  for (int i = 0; i < 8; ++i) {
    dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing,
                               kBrowseInterface, 0, "n" + std::to_string(i));
  }
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "n8");
  settle();
  EXPECT_EQ(discovery_state().requests, 4u);
  EXPECT_EQ(discovery_state().waiting, 6u);
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_INFO,
                         "4 DNS-SD requests outstanding; unanswered ones give way to newer work"),
      1u)
      << log_capture::dump();

  // A resolve that ends hands its slot to its own address query; an answered address query
  // frees a slot for the newest instance waiting.
  const auto first = dnssd_double::live_refs(Kind::Resolve).front();
  dnssd_double::queue_resolve(first.ref, 0, kBrowseInterface, 0, "a.local", txt({kMac}));
  settle();
  EXPECT_EQ(discovery_state().requests, 4u);
  EXPECT_EQ(discovery_state().waiting, 6u);
  dnssd_double::queue_addr(addr_ref("a.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.3", 120);
  settle();
  EXPECT_EQ(discovery_state().waiting, 5u);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Resolve).name, "n8");

  // Once requests have had their grace, the oldest give way to newer work, while the ones just
  // started keep their slots.
  lanpeek_internal::set_request_limits(4, 200 * 1000);
  const auto before = dnssd_double::live_refs(Kind::Resolve);
  ASSERT_EQ(before.size(), 3u);
  g_usleep(300 * 1000);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "late");
  settle();
  // Ref addresses are reused; serials are not.
  for (const auto &info : before) {
    for (const auto &now : dnssd_double::live_refs()) EXPECT_NE(now.serial, info.serial);
  }
  std::vector<std::string> names;
  for (const auto &info : dnssd_double::live_refs(Kind::Resolve)) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"late", "n7", "n6"}));
  EXPECT_EQ(discovery_state().waiting, 3u);
  EXPECT_EQ(discovery_state().requests, 4u);
}

// A LAN that floods the run with names whose hosts never answer: the legitimate peer that
// appears afterwards is still found, and the run never holds more than its limit.
TEST_F(UptimeTest, FloodOfUnanswerableNamesLeavesRoomForARealPeer) {
  lanpeek_internal::set_request_limits(16, 0);
  start();
  size_t most = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "flood" + std::to_string(i);
    announce(name, {kMac}, name + ".local");
    most = std::max(most, discovery_state().requests);
  }
  EXPECT_LE(most, 16u);
  EXPECT_LE(dnssd_double::live_refs().size(), 16u);
  EXPECT_EQ(discovery_state().address_queries, 15u);

  add_addressed_peer("real", "0a1b2c3d4e61", "real.local", "198.18.0.20");
  Snapshot snapshot;
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_STREQ(snapshot.find("real")->ip_address, "198.18.0.20");
}

// A peer the daemon knows is never lost to the limit: whether its resolve gave way to newer
// work, the client gave up on it, or its address found no free slot, it is resolved again
// after a back-off that grows with each failure, until it is listed.
TEST_F(UptimeTest, PeerThatGaveWayOrWentUnansweredIsResolvedAgainUntilListed) {
  const auto resolve_of = [](const std::string &name) -> DNSServiceRef {
    for (const auto &info : dnssd_double::live_refs(Kind::Resolve)) {
      if (info.name == name)
        return info.ref;
    }
    return nullptr;
  };
  // Waits out seconds - 1 with no new resolve of peer, then one more second for it.
  const auto resolved_again_after = [&](guint seconds) {
    manual_clock::advance_s(seconds - 1);
    settle();
    EXPECT_EQ(resolve_of("peer"), nullptr) << "before " << seconds << " s";
    manual_clock::advance_s(1);
    settle();
    return resolve_of("peer");
  };
  // The browse and one more; every request has had its grace at once.
  lanpeek_internal::set_request_limits(2, 0);
  start();
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "peer");
  settle();
  ASSERT_NE(resolve_of("peer"), nullptr);
  // A newer name takes its slot, then answers without a MAC and is done.
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "flood");
  settle();
  EXPECT_EQ(resolve_of("peer"), nullptr);
  dnssd_double::queue_resolve(resolve_of("flood"), 0, kBrowseInterface, 0, "flood.local",
                              txt({"product=x"}));
  settle();
  EXPECT_EQ(discovery_state().retrying, 1u);
  EXPECT_EQ(discovery_state().waiting, 0u);

  ASSERT_NE(resolved_again_after(2), nullptr);
  dnssd_double::queue_resolve(resolve_of("peer"), 0, kBrowseInterface, kDNSServiceErr_Timeout, "",
                              {});
  settle();
  ASSERT_NE(resolved_again_after(4), nullptr);

  // Answered with more to come while another resolve holds the last slot: no room for its
  // address query.
  lanpeek_internal::set_request_limits(3, G_MAXINT64);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "other");
  settle();
  dnssd_double::queue_resolve(resolve_of("peer"), kDNSServiceFlagsMoreComing, kBrowseInterface, 0,
                              "peer.local", txt({kMac}));
  settle();
  EXPECT_EQ(addr_ref("peer.local"), nullptr);
  EXPECT_EQ(Snapshot().find("peer"), nullptr);
  dnssd_double::queue_resolve(resolve_of("other"), 0, kBrowseInterface, 0, "other.local",
                              txt({"product=x"}));
  settle();
  // Its resolve is still open, so it does not start again before its back-off.
  const size_t before = dnssd_double::created_count(Kind::Resolve);
  manual_clock::advance_s(7);
  settle();
  EXPECT_EQ(dnssd_double::created_count(Kind::Resolve), before);
  manual_clock::advance_s(1);
  settle();
  EXPECT_EQ(dnssd_double::created_count(Kind::Resolve), before + 1);
  dnssd_double::queue_resolve(resolve_of("peer"), 0, kBrowseInterface, 0, "peer.local",
                              txt({kMac}));
  settle();
  dnssd_double::queue_addr(addr_ref("peer.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.30", 120);
  settle();
  Snapshot listed;
  ASSERT_NE(listed.find("peer"), nullptr);
  EXPECT_STREQ(listed.find("peer")->ip_address, "198.18.0.30");
  EXPECT_EQ(discovery_state().retrying, 0u) << "answered: the back-off is over";

  // Its address refresh giving way asks again shortly, as a refresh that found no room does.
  lanpeek_internal::set_request_limits(3, 0);
  manual_clock::advance_s(120);
  settle();
  ASSERT_NE(addr_ref("peer.local"), nullptr);
  for (const char *name : {"n1", "n2"}) {
    dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, name);
    settle();
  }
  EXPECT_EQ(addr_ref("peer.local"), nullptr);
  for (const char *name : {"n1", "n2"}) {
    dnssd_double::queue_resolve(resolve_of(name), 0, kBrowseInterface, 0, "n.local",
                                txt({"product=x"}));
  }
  settle();
  manual_clock::advance_s(5);
  settle();
  EXPECT_NE(addr_ref("peer.local"), nullptr);
  const size_t resolves = dnssd_double::created_count(Kind::Resolve);
  manual_clock::advance_s(3600);
  settle();
  EXPECT_EQ(dnssd_double::created_count(Kind::Resolve), resolves);
}

// Requests nobody answers give way even when nothing new asks for room: a LAN fallen silent
// must not leave the instances behind them waiting for ever.
TEST_F(UptimeTest, WaitingInstancesStartOnceTheLanFallsSilent) {
  lanpeek_internal::set_request_limits(2, G_MAXINT64);  // the browse and one more
  start();
  for (const char *name : {"mute", "peer"}) {
    dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, name);
  }
  settle();
  ASSERT_EQ(discovery_state().waiting, 1u);
  lanpeek_internal::set_request_limits(2, 0);
  manual_clock::advance_s(3600);  // the longest the library waits before it looks again
  settle();
  EXPECT_EQ(discovery_state().waiting, 0u);
  std::vector<std::string> resolving;
  for (const auto &info : dnssd_double::live_refs(Kind::Resolve)) resolving.push_back(info.name);
  EXPECT_EQ(resolving, std::vector<std::string>{"peer"});
  EXPECT_EQ(discovery_state().retrying, 1u) << "the one that gave way is resolved again later";
}

// The browse reports an instance once: a peer dropped for a failed address query (first or
// refresh, failed or never started) or whose resolve could not start is resolved again after
// the back-off instead of staying out until a browse restart.
TEST_F(UptimeTest, PeerDroppedForAFailedQueryIsResolvedAgain) {
  const auto resolves_of = [](const std::string &name) {
    size_t n = 0;
    for (const auto &info : dnssd_double::live_refs(Kind::Resolve)) n += info.name == name;
    return n;
  };
  start();
  add_addressed_peer("refreshed", "0a1b2c3d4e5f", "refreshed.local", "198.18.0.31");
  manual_clock::advance_s(120);  // the refresh of the listed peer
  settle();
  ASSERT_NE(addr_ref("refreshed.local"), nullptr);
  dnssd_double::queue_addr(addr_ref("refreshed.local"), 0, kBrowseInterface, kUnknown, "", 0);
  announce("first", {kMac}, "first.local");
  dnssd_double::queue_addr(addr_ref("first.local"), 0, kBrowseInterface, kUnknown, "", 0);
  settle();
  for (const char *name : {"first", "refreshed"}) {
    EXPECT_EQ(log_capture::count(G_LOG_LEVEL_DEBUG, std::string("Dropping ") + name +
                                                        " until it is resolved again: its "
                                                        "address query failed"),
              1u)
        << log_capture::dump();
  }
  // A query or a resolve that cannot start (out of descriptors, say) is tried again too.
  dnssd_double::fail_next_call(Kind::AddrInfo, kDNSServiceErr_NoMemory);
  announce("nostart", {kMac}, "nostart.local");
  dnssd_double::fail_next_call(Kind::Resolve, kDNSServiceErr_NoMemory);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "noresolve");
  settle();
  EXPECT_EQ(Snapshot().size(), 0u);
  const char *const names[] = {"first", "refreshed", "nostart", "noresolve"};
  for (const char *name : names) EXPECT_EQ(resolves_of(name), 0u) << name;
  manual_clock::advance_s(2);
  settle();
  for (const char *name : names) ASSERT_EQ(resolves_of(name), 1u) << name;
  for (const auto &info : dnssd_double::live_refs(Kind::Resolve)) {
    dnssd_double::queue_resolve(info.ref, 0, kBrowseInterface, 0, info.name + ".local",
                                txt({kMac}));
  }
  settle();
  dnssd_double::queue_addr(addr_ref("first.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.32", 120);
  dnssd_double::queue_addr(addr_ref("refreshed.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.31", 120);
  dnssd_double::queue_addr(addr_ref("nostart.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.33", 120);
  dnssd_double::queue_addr(addr_ref("noresolve.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.34", 120);
  settle();
  EXPECT_EQ(Snapshot().size(), 4u);
  EXPECT_EQ(discovery_state().retrying, 0u);
}

TEST_F(UptimeTest, RunWhoseBrowseEndsBrowsesAgainAfterAGrowingBackOff) {
  start();
  // An unanswered resolve keeps the run alive once the browse has gone.
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "slow");
  settle();
  dnssd_double::queue_browse(browse_ref(), 0, 0, kUnknown, "");
  settle();
  EXPECT_EQ(live(Kind::Browse), 0u);
  EXPECT_TRUE(discovery_state().browse_retry);
  EXPECT_EQ(warnings("Browsing has ended; browsing again in 1 s"), 1u) << log_capture::dump();

  // Failed attempts double the wait, up to its bound.
  dnssd_double::fail_next_call(Kind::Browse, kUnknown, 6);
  for (unsigned seconds : {1u, 2u, 4u, 8u, 16u, 32u}) {
    manual_clock::advance_s(seconds);
    settle();
  }
  for (unsigned seconds : {2u, 4u, 8u, 16u, 32u}) {
    EXPECT_EQ(warnings("Browsing has ended; browsing again in " + std::to_string(seconds) + " s"),
              seconds == 32 ? 2u : 1u)
        << seconds;
  }
  EXPECT_EQ(live(Kind::Browse), 0u);
  manual_clock::advance_s(32);
  settle();
  EXPECT_EQ(live(Kind::Browse), 1u);
  EXPECT_FALSE(discovery_state().browse_retry);

  // A browse that has delivered an event starts the back-off afresh; a browse lost to a
  // failed processing of its reply is replaced like one that reported an error.
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "b");
  settle();
  dnssd_double::fail_next_process(browse_ref(), kUnknown);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "c");
  ASSERT_TRUE(dnssd_double::wait_until([] { return discovery_state().browse_retry; }));
  EXPECT_EQ(warnings("Browsing has ended; browsing again in 1 s"), 2u);
  manual_clock::advance_s(1);
  settle();
  EXPECT_EQ(live(Kind::Browse), 1u);

  // The daemon gone at a retry ends the run; the next snapshot starts afresh. (This browse has
  // delivered nothing yet, so the wait has grown.)
  dnssd_double::queue_browse(browse_ref(), 0, 0, kUnknown, "");
  settle();
  EXPECT_EQ(warnings("Browsing has ended; browsing again in 2 s"), 2u);
  dnssd_double::fail_next_call(Kind::Browse, kDNSServiceErr_ServiceNotRunning);
  manual_clock::advance_s(2);
  ASSERT_TRUE(dnssd_double::wait_until([] { return !discovery_state().run; }));
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(live(Kind::Browse), 1u);
}

}  // namespace
}  // namespace discovery_test
