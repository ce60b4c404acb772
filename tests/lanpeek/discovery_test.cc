// SPDX-License-Identifier: MIT
// The discovery engine on the DNS-SD double: run start, dispatch, browsing, resolution with
// its filters, address queries and refreshes.

#include <net/if.h>

#include <thread>

#include "discovery_fixture.h"

namespace discovery_test {
namespace {

using lanpeek_internal::discovery_state;
using lanpeek_internal::peer_info;

constexpr const char kMac[] = "macaddress=a2b2c3d4e5f6";
constexpr DNSServiceErrorType kUnknown = kDNSServiceErr_Unknown;
constexpr DNSServiceErrorType kNotRunning = kDNSServiceErr_ServiceNotRunning;

size_t warnings(const std::string &message) {
  return log_capture::count(G_LOG_LEVEL_WARNING, message);
}

bool run_stopped() {
  return dnssd_double::wait_until([] { return !discovery_state().run; });
}

// ---- run start

TEST_F(DiscoveryTest, RunStartNamesInterfaceAndBrowsesConfiguredType) {
  start(nullptr, "_x._tcp");
  const auto browse = dnssd_double::last_ref(Kind::Browse);
  EXPECT_EQ(browse.interface_index, 0u);
  EXPECT_EQ(browse.regtype, "_x._tcp");
  EXPECT_EQ(browse.domain, "");
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO,
                                    "Starting mdns discovery on interface: any in_index: 0"));

  restart("lo");
  const unsigned lo = if_nametoindex("lo");
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).interface_index, lo);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_kelo-video._tcp");
  EXPECT_TRUE(log_capture::contains(
      G_LOG_LEVEL_INFO,
      "Starting mdns discovery on interface: lo in_index: " + std::to_string(lo)));
}

// The run ends every resolve at its first answer, and asks for just that.
TEST_F(DiscoveryTest, ResolvesAskForTheirFirstAnswerOnly) {
  start(nullptr, "_x._tcp");
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "cam");
  ASSERT_TRUE(
      dnssd_double::wait_until([] { return dnssd_double::created_count(Kind::Resolve) == 1; }));
  EXPECT_TRUE(dnssd_double::last_ref(Kind::Resolve).once);
}

TEST_F(DiscoveryTest, FailedRunStartLeavesNoRunAndIsRetried) {
  ASSERT_EQ(lanpeek_init("no-such-if0", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(lanpeek_discover_hash(1), nullptr);
  EXPECT_EQ(warnings("if_nametoindex failed. err: 19"), 2u) << log_capture::dump();
  EXPECT_FALSE(log_capture::contains_text("Stopping mdns discovery"));
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u);
  lanpeek_destroy();

  ASSERT_EQ(lanpeek_init(nullptr, nullptr, nullptr, nullptr), 0);
  dnssd_double::fail_next_call(Kind::Browse, kUnknown);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(warnings("Failed to start mdns discovery! err: -65537"), 1u);
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO, "Stopping mdns discovery on interface: any"));
  EXPECT_FALSE(discovery_state().run);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_TRUE(discovery_state().run);
}

// ---- filters

struct FilterCase {
  const char *what;
  std::vector<std::string> txt;
  bool accepted;
};

class FilterTest : public DiscoveryTest {
 protected:
  // Announces one peer per case; an accepted one is cached and asked for its address.
  void check(const std::vector<FilterCase> &cases) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string name = "peer" + std::to_string(next_), host = name + ".local";
      ++next_;
      announce(name, c.txt, host);
      EXPECT_EQ(addr_ref(host) != nullptr, c.accepted);
      EXPECT_EQ(peer_info(name.c_str()).found, c.accepted);
    }
  }
  int next_ = 0;
};

TEST_F(FilterTest, MacAddressMustBeTwelveHexDigits) {
  start();
  check({
      {"upper case", {"macaddress=A2B2C3D4E5F6"}, true},
      {"lower case", {"macaddress=a2b2c3d4e5f6"}, true},
      {"mixed case, no product", {"macaddress=a2B2c3D4e5F6", "x=y"}, true},
      {"11 digits", {"macaddress=a2b2c3d4e5f"}, false},
      {"13 digits", {"macaddress=a2b2c3d4e5f6a"}, false},
      {"colons", {"macaddress=a2:b2:c3:d4:e5:f6"}, false},
      {"hyphens", {"macaddress=a2-b2-c3-d4-e5"}, false},
      {"not hex", {"macaddress=a2b2c3d4e5g6"}, false},
      {"empty", {"macaddress="}, false},
      {"bare key", {"macaddress"}, false},
      {"missing", {"product=cam"}, false},
      // Keys compare without regard to case, in the filter and in the record alike.
      {"key in other case", {"MACADDRESS=a2b2c3d4e5f6"}, true},
      {"first of two MACs decides", {"macaddress=a2b2c3", "macaddress=a2b2c3d4e5f6"}, false},
      {"NUL inside the MAC", {std::string("macaddress=a2b2c3\0d4e5f", 23)}, false},
  });
}

TEST_F(FilterTest, KeyAndProductFilters) {
  const struct {
    const char *what;
    bool with_products;
    std::vector<std::string> products;
    bool with_keys;
    std::vector<std::string> keys;
    std::vector<FilterCase> cases;
  } configs[] = {
      {"keys",
       false,
       {},
       true,
       {"k1", "k2"},
       {{"second key, bare", {kMac, "k2"}, true},
        {"first key with value", {kMac, "k1=v"}, true},
        {"other keys only", {kMac, "k3=v"}, false}}},
      {"empty key list", false, {}, true, {}, {{"any", {kMac, "k1"}, false}}},
      {"products",
       true,
       {"Cam", "door"},
       false,
       {},
       {{"other case", {kMac, "product=cAM"}, true},
        {"second name", {kMac, "product=DOOR"}, true},
        {"prefix", {kMac, "product=ca"}, false},
        {"extension", {kMac, "product=camera"}, false},
        {"missing", {kMac}, false},
        {"empty", {kMac, "product="}, false},
        {"bare", {kMac, "product"}, false}}},
      {"empty product list", true, {}, false, {}, {{"any", {kMac, "product=cam"}, false}}},
      {"both",
       true,
       {"cam"},
       true,
       {"k"},
       {{"both pass", {kMac, "product=cam", "k"}, true},
        {"key missing", {kMac, "product=cam"}, false}}},
  };
  for (const auto &config : configs) {
    SCOPED_TRACE(config.what);
    restart(nullptr, config.products, config.with_products, config.keys, config.with_keys);
    check(config.cases);
  }
}

// ---- resolution

TEST_F(DiscoveryTest, ReplyAfterAcceptedMoreComingIsJudgedAfresh) {
  start();
  const DNSServiceRef resolve =
      announce("p", {kMac, "product=cam"}, "h1.local", kDNSServiceFlagsMoreComing);
  ASSERT_NE(addr_ref("h1.local"), nullptr);
  ASSERT_TRUE(dnssd_double::is_live(resolve));

  dnssd_double::queue_resolve(resolve, 0, kBrowseInterface, 0, "h2.local", txt({kMac}));
  settle();
  EXPECT_FALSE(dnssd_double::is_live(resolve));
  EXPECT_EQ(peer_info("p").host_name, "h2.local");
  // One address query per peer: the one for the host it no longer names has ended.
  EXPECT_EQ(addr_ref("h1.local"), nullptr);
  EXPECT_NE(addr_ref("h2.local"), nullptr);
}

TEST_F(DiscoveryTest, MoreComingKeepsResolveAfterRejectionButNotAfterError) {
  start();
  const DNSServiceRef resolve =
      announce("p", {"product=cam"}, "h.local", kDNSServiceFlagsMoreComing);
  EXPECT_TRUE(dnssd_double::is_live(resolve));
  EXPECT_FALSE(peer_info("p").found);

  dnssd_double::queue_resolve(resolve, kDNSServiceFlagsMoreComing, kBrowseInterface, 0, "h.local",
                              txt({kMac}));
  settle();
  EXPECT_TRUE(peer_info("p").found);

  dnssd_double::queue_resolve(resolve, kDNSServiceFlagsMoreComing, kBrowseInterface, kUnknown, "",
                              {});
  settle();
  EXPECT_FALSE(dnssd_double::is_live(resolve));
  EXPECT_TRUE(peer_info("p").found);
  EXPECT_EQ(warnings("Error during service resolve! err: -65537"), 1u);
}

TEST_F(DiscoveryTest, CachedPeerWithNewHostKeepsFirstTxtAndWaitsForAddress) {
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "h1.local", "198.18.0.5");
  ASSERT_NE(Snapshot().find("p"), nullptr);

  announce("p", {kMac, "product=other", "extra=1"}, "h2.local");
  EXPECT_EQ(peer_info("p").host_name, "h2.local");
  EXPECT_EQ(peer_info("p").ip_address, "");
  EXPECT_EQ(Snapshot().find("p"), nullptr);

  dnssd_double::queue_addr(addr_ref("h2.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.6", 120);
  settle();
  Snapshot snapshot;
  const lanpeek_delivery_item *item = snapshot.find("p");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->ip_address, "198.18.0.6");
  EXPECT_STREQ(item->product, "cam");
  EXPECT_FALSE(g_hash_table_contains(item->txt, "extra"));
}

TEST_F(DiscoveryTest, UnbuildableTxtCachesNothing) {
  start();
  // The MAC item is readable, the one after it runs past the end of the record.
  std::vector<uint8_t> bytes = txt({kMac});
  bytes.insert(bytes.end(), {40, 'x'});
  const DNSServiceRef resolve = announce_raw("p", bytes, "h.local");
  EXPECT_FALSE(dnssd_double::is_live(resolve));
  EXPECT_FALSE(peer_info("p").found);
  EXPECT_EQ(dnssd_double::created_count(Kind::AddrInfo), 0u);
  EXPECT_EQ(warnings("Not enough elements in txt records"), 1u);
}

// ---- addresses

struct AddrReply {
  DNSServiceFlags flags;
  const char *address;
  uint32_t ttl;
};

TEST_F(DiscoveryTest, AddressBatches) {
  constexpr DNSServiceFlags kAddMore = kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing;
  constexpr DNSServiceFlags kAdd = kDNSServiceFlagsAdd;
  const struct {
    const char *what;
    std::vector<AddrReply> replies;
    const char *ip;
    uint32_t refresh_s;  // 0: no timer
  } cases[] = {
      {"link-local, then routable",
       {{kAddMore, "169.254.1.2", 60}, {kAdd, "198.18.0.9", 90}},
       "198.18.0.9",
       90},
      {"link-local only", {{kAdd, "169.254.1.2", 60}}, "169.254.1.2", 0},
      {"routable removed: link-local shows, timer stays",
       {{kAddMore, "169.254.1.2", 60}, {kAddMore, "198.18.0.9", 90}, {0, "198.18.0.9", 0}},
       "169.254.1.2",
       90},
      {"removal of another routable address clears the stored one",
       {{kAddMore, "169.254.1.3", 60}, {kAddMore, "198.18.0.9", 45}, {0, "198.18.0.10", 0}},
       "169.254.1.3",
       45},
      {"two routable adds: the second wins",
       {{kAddMore, "198.18.0.9", 90}, {kAdd, "198.18.0.10", 30}},
       "198.18.0.10",
       30},
      {"time to live 0 refreshes after a second, not at once",
       {{kAdd, "198.18.0.11", 0}},
       "198.18.0.11",
       1},
  };
  start();
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "p" + std::to_string(i), host = "h" + std::to_string(i) + ".local";
    ++i;
    announce(name, {kMac}, host);
    const DNSServiceRef query = addr_ref(host);
    ASSERT_NE(query, nullptr);
    const size_t timers = manual_clock::pending();
    const size_t with_interval = manual_clock::pending_with_interval_ms(c.refresh_s * 1000ull);
    const size_t queries = dnssd_double::created_count(Kind::AddrInfo);
    for (const auto &reply : c.replies) {
      dnssd_double::queue_addr(query, reply.flags, kBrowseInterface, 0, reply.address, reply.ttl);
    }
    settle();
    EXPECT_FALSE(dnssd_double::is_live(query)) << "the batch ends the query";
    EXPECT_EQ(peer_info(name.c_str()).ip_address, c.ip);
    // The query's answer deadline went with the query.
    EXPECT_EQ(manual_clock::pending(), timers - 1 + (c.refresh_s ? 1 : 0));
    if (c.refresh_s) {
      EXPECT_EQ(manual_clock::pending_with_interval_ms(c.refresh_s * 1000ull), with_interval + 1);
    }
    EXPECT_EQ(dnssd_double::created_count(Kind::AddrInfo), queries) << "no query without time";
  }
}

// The client library may hand the resolver's address with the resolve reply.
TEST_F(DiscoveryTest, AddressFromTheResolve) {
  const struct {
    const char *what;
    const char *resolved;  // "" for none
    bool queried;
    const char *ip;  // before any address reply
  } cases[] = {
      {"routable: used at once, no query", "198.18.0.9", false, "198.18.0.9"},
      {"link-local: the query decides", "169.254.1.2", true, ""},
      {"none: the query", "", true, ""},
  };
  start();
  const auto browse = browse_ref();
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "p" + std::to_string(i), host = "h" + std::to_string(i) + ".local";
    ++i;
    const size_t resolves = dnssd_double::created_count(Kind::Resolve);
    const size_t timers = manual_clock::pending_with_interval_ms(90'000);
    dnssd_double::queue_browse(browse, kDNSServiceFlagsAdd, kBrowseInterface, 0, name);
    ASSERT_TRUE(dnssd_double::wait_until(
        [&] { return dnssd_double::created_count(Kind::Resolve) > resolves; }));
    settle();
    dnssd_double::queue_resolve(dnssd_double::last_ref(Kind::Resolve).ref, 0, kBrowseInterface, 0,
                                host, txt({kMac}), htons(80), "", c.resolved, 90);
    settle();
    EXPECT_EQ(addr_ref(host) != nullptr, c.queried);
    EXPECT_EQ(peer_info(name.c_str()).ip_address, c.ip);
    EXPECT_EQ(manual_clock::pending_with_interval_ms(90'000), timers + (c.queried ? 0 : 1));
  }
  // The refresh of a resolved address is an address query, as for any other.
  manual_clock::advance_s(90);
  settle();
  ASSERT_NE(addr_ref("h0.local"), nullptr);
  dnssd_double::queue_addr(addr_ref("h0.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "198.18.0.10", 120);
  settle();
  EXPECT_EQ(peer_info("p0").ip_address, "198.18.0.10");
}

TEST_F(DiscoveryTest, RefreshAsksAgainOnConfiguredInterfaceAfterTimeToLive) {
  start("lo");
  announce("p", {kMac}, "h.local");
  const auto first = dnssd_double::last_ref(Kind::AddrInfo);
  EXPECT_EQ(first.interface_index, kBrowseInterface);
  EXPECT_EQ(first.protocol, static_cast<DNSServiceProtocol>(kDNSServiceProtocol_IPv4));
  dnssd_double::queue_addr(first.ref, kDNSServiceFlagsAdd, kBrowseInterface, 0, "198.18.0.9", 120);
  settle();

  manual_clock::advance_s(119);
  EXPECT_EQ(dnssd_double::created_count(Kind::AddrInfo), 1u);
  manual_clock::advance_s(1);
  settle();
  ASSERT_EQ(dnssd_double::created_count(Kind::AddrInfo), 2u);
  const auto refresh = dnssd_double::last_ref(Kind::AddrInfo);
  EXPECT_EQ(refresh.interface_index, if_nametoindex("lo"));
  EXPECT_EQ(refresh.name, "h.local");
  EXPECT_FALSE(peer_info("p").refresh_pending);
  EXPECT_EQ(peer_info("p").ip_address, "198.18.0.9");
}

TEST_F(DiscoveryTest, RefreshMeetingAStoppedDaemonEndsTheRun) {
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9");
  dnssd_double::fail_next_call(Kind::AddrInfo, kNotRunning);
  manual_clock::advance_s(120);
  EXPECT_EQ(warnings("Failed to query about IP address for peer: p err: -65563"), 1u);
  EXPECT_EQ(warnings("mdnsd has stopped. clearing all ongoing requests"), 1u);
  ASSERT_TRUE(run_stopped()) << "a run without requests would never browse again";
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u);
}

TEST_F(DiscoveryTest, AddressFailuresDropThePeer) {
  start();
  // A peer that leaves takes its address query with it, quietly.
  announce("gone", {kMac}, "gone.local");
  const DNSServiceRef gone = addr_ref("gone.local");
  log_capture::clear();
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "gone");
  settle();
  EXPECT_FALSE(peer_info("gone").found);
  EXPECT_FALSE(dnssd_double::is_live(gone));
  EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();

  // An error ends the query despite MoreComing and drops the peer.
  announce("err", {kMac}, "err.local");
  const DNSServiceRef err = addr_ref("err.local");
  dnssd_double::queue_addr(err, kDNSServiceFlagsMoreComing, kBrowseInterface, kUnknown, "", 0);
  settle();
  EXPECT_FALSE(dnssd_double::is_live(err));
  EXPECT_FALSE(peer_info("err").found);
  EXPECT_EQ(warnings("Error during get address reply! err: -65537"), 1u);

  // Another family is reported and changes nothing.
  add_addressed_peer("v6", "a2b2c3d4e5f6", "v6.local", "198.18.0.2");
  announce("v6", {kMac}, "v6.local");
  dnssd_double::queue_addr(addr_ref("v6.local"), kDNSServiceFlagsAdd, kBrowseInterface, 0,
                           "fe80::1", 120, "", AF_INET6);
  settle();
  EXPECT_EQ(warnings("Unknown address family 10 in address response."), 1u);
  EXPECT_EQ(peer_info("v6").ip_address, "198.18.0.2");

  // A query that cannot start drops the peer; the run goes on.
  dnssd_double::fail_next_call(Kind::AddrInfo, kDNSServiceErr_BadParam);
  const DNSServiceRef resolve = announce("nostart", {kMac}, "nostart.local");
  EXPECT_EQ(warnings("Failed to query about IP address for peer: nostart err: -65540"), 1u);
  EXPECT_FALSE(peer_info("nostart").found);
  EXPECT_FALSE(dnssd_double::is_live(resolve));
  EXPECT_TRUE(discovery_state().run);

  // The daemon gone at that moment takes every request and, inside the dispatch, the run.
  dnssd_double::fail_next_call(Kind::AddrInfo, kNotRunning);
  announce("down", {kMac}, "down.local");
  EXPECT_EQ(warnings("mdnsd has stopped. clearing all ongoing requests"), 1u);
  EXPECT_TRUE(run_stopped());
}

// ---- dispatch

TEST_F(DiscoveryTest, SocketConditionOnAResolveStopsTheWholeRun) {
  const struct {
    const char *what;
    void (*raise)(DNSServiceRef);
    const char *message;
  } cases[] = {
      {"hang-up", dnssd_double::hang_up, "Hangup detected (cond: "},
      {"error", dnssd_double::raise_error, "error detected (cond: "},
      {"invalid", dnssd_double::invalidate, "invalid request detected (cond: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9");
    const DNSServiceRef resolve = announce("q", {kMac}, "q.local", kDNSServiceFlagsMoreComing);
    const DNSServiceRef browse = browse_ref();
    log_capture::clear();
    c.raise(resolve);
    ASSERT_TRUE(run_stopped());
    EXPECT_TRUE(log_capture::contains_text(c.message)) << log_capture::dump();
    EXPECT_TRUE(log_capture::contains_text("Detaching dnssd "));
    EXPECT_FALSE(dnssd_double::is_live(browse));
    EXPECT_TRUE(dnssd_double::live_refs().empty());
    EXPECT_EQ(manual_clock::pending(), 0u);

    const size_t browses = dnssd_double::created_count(Kind::Browse);
    Snapshot fresh;
    EXPECT_EQ(fresh.size(), 0u);
    EXPECT_EQ(dnssd_double::created_count(Kind::Browse), browses + 1);
  }
}

TEST_F(DiscoveryTest, FailedProcessingReleasesOnlyItsRequest) {
  start();
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing,
                             kBrowseInterface, 0, "a");
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "b");
  settle();
  const auto resolves = dnssd_double::live_refs(Kind::Resolve);
  ASSERT_EQ(resolves.size(), 2u);
  dnssd_double::fail_next_process(resolves[0].ref, kUnknown);
  dnssd_double::queue_resolve(resolves[0].ref, 0, kBrowseInterface, 0, "a.local", txt({kMac}));
  ASSERT_TRUE(dnssd_double::wait_until([&] { return !dnssd_double::is_live(resolves[0].ref); }));
  settle();
  EXPECT_EQ(warnings("Failed to process DNSService result! err: -65537"), 1u);
  EXPECT_TRUE(dnssd_double::is_live(resolves[1].ref));
  EXPECT_TRUE(dnssd_double::is_live(browse_ref()));
  EXPECT_TRUE(discovery_state().run);
}

TEST_F(DiscoveryTest, DaemonStoppedInsideDispatchEndsRunAndNextSnapshotStartsAfresh) {
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9");
  dnssd_double::queue_browse(browse_ref(), 0, 0, kNotRunning, "");
  ASSERT_TRUE(run_stopped());
  EXPECT_EQ(warnings("Got error from mdnsd! err: -65563"), 1u);
  EXPECT_EQ(warnings("mdnsd has stopped. clearing all ongoing requests"), 1u);
  EXPECT_TRUE(dnssd_double::live_refs().empty());
  Snapshot fresh;
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_TRUE(discovery_state().run);
}

// ---- browsing

TEST_F(DiscoveryTest, BatchOfAddsStartsResolvesAndArmsOneIdleTimer) {
  start();
  const DNSServiceFlags more = kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing;
  dnssd_double::queue_browse(browse_ref(), more, 3, 0, "a");
  dnssd_double::queue_browse(browse_ref(), more, 3, 0, "b");
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, 3, 0, "c");
  settle();
  const auto resolves = dnssd_double::live_refs(Kind::Resolve);
  ASSERT_EQ(resolves.size(), 3u);
  for (const auto &r : resolves) {
    EXPECT_EQ(r.interface_index, 3u);
    EXPECT_EQ(r.regtype, "_kelo-video._tcp.");
    EXPECT_EQ(r.domain, "local.");
  }
  EXPECT_EQ(manual_clock::pending(), 1u);
  EXPECT_EQ(manual_clock::pending_with_interval_ms(600 * 1000), 1u);
}

TEST_F(DiscoveryTest, RemoveEventsDropCachedPeersAndRearmIdleTimer) {
  start();
  add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9");
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "p");
  settle();
  EXPECT_EQ(Snapshot().size(), 0u);
  EXPECT_FALSE(peer_info("p").refresh_pending);
  EXPECT_EQ(manual_clock::pending(), 1u) << "only the idle timer";

  manual_clock::advance_s(599);
  dnssd_double::queue_browse(browse_ref(), 0, kBrowseInterface, 0, "never-seen");
  settle();
  manual_clock::advance_s(1);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 1u) << "the timer was re-armed";
}

TEST_F(DiscoveryTest, IdleRestartReplacesBrowseAndKeepsCache) {
  start();
  manual_clock::advance_s(1200);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 1u) << "a silent browse is left alone";

  add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9", "cam", 3600);
  const uint64_t old_serial = dnssd_double::last_ref(Kind::Browse).serial;
  manual_clock::advance_s(600);
  settle();
  EXPECT_TRUE(log_capture::contains(G_LOG_LEVEL_INFO,
                                    "DNSSD Browse Idle Timeout. Restarting browsing operation"));
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u);
  EXPECT_EQ(dnssd_double::live_refs(Kind::Browse).size(), 1u);
  EXPECT_GT(dnssd_double::last_ref(Kind::Browse).serial, old_serial);
  EXPECT_TRUE(dnssd_double::is_live(browse_ref()));
  EXPECT_NE(Snapshot().find("p"), nullptr);
}

TEST_F(DiscoveryTest, BrowseFailures) {
  // A browse error ends the browse; being the last request, the run goes with it.
  start();
  dnssd_double::queue_browse(browse_ref(), 0, 0, kUnknown, "");
  ASSERT_TRUE(run_stopped());
  EXPECT_EQ(warnings("Got error from mdnsd! err: -65537"), 1u);
  EXPECT_EQ(lanpeek_discover(), nullptr);
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u);

  // An idle restart whose new browse cannot start stops the run from the loop.
  add_addressed_peer("p", "a2b2c3d4e5f6", "h.local", "198.18.0.9", "cam", 3600);
  dnssd_double::fail_next_call(Kind::Browse, kUnknown);
  manual_clock::advance_s(600);
  EXPECT_EQ(warnings("Failed to start mdns discovery! err: -65537"), 1u);
  ASSERT_TRUE(run_stopped());

  // A resolve that cannot start leaves no request and no idle timer.
  restart();
  dnssd_double::fail_next_call(Kind::Resolve, kUnknown);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "r");
  settle();
  EXPECT_EQ(warnings("Failed to resolve device: r. err: -65537"), 1u);
  EXPECT_EQ(discovery_state().requests, 1u);
  EXPECT_EQ(manual_clock::pending(), 0u);

  dnssd_double::fail_next_call(Kind::Resolve, kNotRunning);
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "r");
  EXPECT_TRUE(run_stopped());
  EXPECT_EQ(warnings("mdnsd has stopped. clearing all ongoing requests"), 1u);
}

// ---- races: callbacks queued behind the lock while another thread ends what they serve

TEST_F(DiscoveryTest, StaleWatchDoesNotServeARequestAtTheSameAddress) {
  start();
  const DNSServiceRef old_browse = browse_ref();
  bool blocked = false;
  lanpeek_internal::with_discovery_lock([&] {
    // The hang-up would stop whichever run holds a request under this ref's address.
    dnssd_double::hang_up(old_browse);
    blocked = wait_thread_blocked("LANPEEK");
    // Replacing the run frees the old ref; the new browse may well get its address.
    lanpeek_internal::replace_run_locked();
    dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "new");
  });
  ASSERT_TRUE(blocked);
  settle();
  EXPECT_TRUE(discovery_state().run);
  const auto resolves = dnssd_double::live_refs(Kind::Resolve);
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0].name, "new");
  EXPECT_FALSE(log_capture::contains_text("Detaching")) << log_capture::dump();
  EXPECT_FALSE(log_capture::contains_text("Got activity on"));
}

TEST_F(DiscoveryTest, StaleIdleTimerDoesNotTouchTheRunThatReplacedItsOwn) {
  start();
  dnssd_double::queue_browse(browse_ref(), kDNSServiceFlagsAdd, kBrowseInterface, 0, "a");
  settle();
  ASSERT_EQ(manual_clock::pending(), 1u);
  std::thread clock;
  bool blocked = false;
  lanpeek_internal::with_discovery_lock([&] {
    clock = std::thread([] { manual_clock::advance_s(600); });
    blocked = wait_thread_blocked("LANPEEK");
    lanpeek_internal::replace_run_locked();
  });
  clock.join();
  ASSERT_TRUE(blocked);
  settle();
  ASSERT_TRUE(dnssd_double::wait_until([] { return manual_clock::pending() == 0; }));
  EXPECT_FALSE(log_capture::contains_text("Browse Idle Timeout")) << log_capture::dump();
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 2u);
  EXPECT_TRUE(dnssd_double::is_live(browse_ref()));
}

}  // namespace
}  // namespace discovery_test
