// SPDX-License-Identifier: MIT
// Watches on the DNS-SD double: a peer's resolve stays open after its answer, so a new TXT
// record, port or host reaches callers as the daemon reports it, once per real change; the
// refresh replaces the watch with a new resolve; the room for watches is bounded, and the
// peers beyond it change at their refresh.
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/timers.h"
#include "handles_fixture.h"

namespace handles_test {
namespace {

// The resolve reply a peer's watch delivers, as the daemon sends it on a change.
void watch_reply(DNSServiceRef watch, const std::string &host, std::vector<std::string> txt,
                 uint16_t port, DNSServiceFlags flags = 0) {
  std::vector<uint8_t> bytes;
  for (const auto &item : txt) {
    bytes.push_back(static_cast<uint8_t>(item.size()));
    bytes.insert(bytes.end(), item.begin(), item.end());
  }
  dnssd_double::queue_resolve(watch, flags, kInterface, 0, host, bytes, htons(port));
}

TEST_F(HandlesTest, WatchedPeerChangesOncePerRealChange) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "cam-1", "h1.local.", {"v=1"}, 80);
  address("h1.local.", "198.18.1.1");
  ASSERT_EQ(events(), "ADDED cam-1");
  DNSServiceRef watch = ref_named(Kind::Resolve, "cam-1");
  ASSERT_NE(watch, nullptr) << "the resolve stays open as the peer's watch";
  EXPECT_EQ(lanpeek_engine::timers_pending(), 2u) << "the address's expiry and refresh, no resolve timer";

  struct Step {
    const char *what;
    std::vector<std::vector<std::string>> txts;  // one reply each; all but the last MoreComing
    std::vector<uint16_t> ports;
    bool changed;
  } steps[] = {
      {"new TXT", {{"v=2"}}, {80}, true},
      {"the same again", {{"v=2"}}, {80}, false},
      {"new port", {{"v=2"}}, {8080}, true},
      {"TXT items in another order", {{"v=2", "w=1"}}, {8080}, true},
      {"port and TXT in one batch", {{"v=2", "w=1"}, {"v=3"}}, {8081, 8081}, true},
      {"a batch that ends where it began", {{"v=4"}, {"v=3"}}, {8081, 8081}, false},
  };
  size_t expected = 1;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    for (size_t i = 0; i < step.txts.size(); ++i) {
      const bool last = i + 1 == step.txts.size();
      watch_reply(watch, "h1.local.", step.txts[i], step.ports[i],
                  last ? 0 : kDNSServiceFlagsMoreComing);
    }
    settle();
    expected += step.changed;
    ASSERT_EQ(seen_.size(), expected) << events();
    if (step.changed) {
      EXPECT_EQ(seen_.back().event, LANPEEK_EVENT_CHANGED);
      EXPECT_EQ(seen_.back().peer->port, step.ports.back());
    }
  }
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(seen_.back().peer->txt, "v")), "3");
  EXPECT_EQ(dnssd_double::live_refs(Kind::AddrInfo).size(), 0u) << "the host did not change";

  // A new host: one CHANGED once its address is known, never a mix of the two hosts.
  watch_reply(watch, "h2.local.", {"v=3"}, 8081);
  settle();
  EXPECT_EQ(seen_.size(), expected);
  address("h2.local.", "198.18.1.2");
  ASSERT_EQ(seen_.size(), expected + 1);
  EXPECT_STREQ(seen_.back().peer->host, "h2.local.");
  EXPECT_STREQ(seen_.back().peer->ipv4[0], "198.18.1.2");
  EXPECT_EQ(seen_.back().peer->ipv4[1], nullptr);
  EXPECT_EQ(dnssd_double::created_count(Kind::Resolve), 1u) << "every change came by the watch";
}

TEST_F(HandlesTest, WatchesAreBoundedOverEveryBrowseAndTheRestRefresh) {
  lanpeek_engine::set_watch_limit(2);
  lanpeek_browser *http = browse("_http._tcp");
  DNSServiceRef hb = dnssd_double::last_ref(Kind::Browse).ref;
  std::vector<Seen> printers;
  browse("_ipp._tcp", 0, &printers);
  DNSServiceRef pb = dnssd_double::last_ref(Kind::Browse).ref;
  announce(hb, "a", "a.local.", {"x=1"});
  address("a.local.", "198.18.1.1");
  announce(hb, "b", "b.local.", {"x=1"});
  address("b.local.", "198.18.1.2");
  announce(pb, "c", "c.local.", {"x=1"});
  address("c.local.", "198.18.1.3");
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), 2u);
  EXPECT_EQ(ref_named(Kind::Resolve, "c"), nullptr) << "no room: c's resolve ended";
  ASSERT_EQ(printers.size(), 1u);

  // c's new TXT record reaches its browser at the refresh, which resolves every peer again:
  // a and b in place of their watches, which they take again, so c stays without one.
  manual_clock::advance_s(96);
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), 3u);
  EXPECT_EQ(dnssd_double::created_count(Kind::Resolve), 6u);
  announce(hb, "a", "a.local.", {"x=1"});
  announce(hb, "b", "b.local.", {"x=1"});
  announce(pb, "c", "c.local.", {"x=2"});
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[1].event, LANPEEK_EVENT_CHANGED);
  EXPECT_EQ(ref_named(Kind::Resolve, "c"), nullptr);
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), 2u);
  address("a.local.", "198.18.1.1");
  address("b.local.", "198.18.1.2");
  address("c.local.", "198.18.1.3");

  // A browser that goes gives its room back: c takes it at its next refresh.
  lanpeek_browser_free(http);
  browsers_.erase(browsers_.begin());
  manual_clock::advance_s(96);
  announce(pb, "c", "c.local.", {"x=2"});
  EXPECT_NE(ref_named(Kind::Resolve, "c"), nullptr) << "c is watched now";
  address("c.local.", "198.18.1.3");
  EXPECT_EQ(printers.size(), 2u);
  for (Seen &s : printers) lanpeek_peer_unref(s.peer);
}

// A resolve that starts with no room for another watch ends at its first answer, so it asks
// for that answer only (the daemon serves it more cheaply); one with room may become the watch.
TEST_F(HandlesTest, AResolveStartedWithoutRoomForAWatchAsksForOneAnswer) {
  lanpeek_engine::set_watch_limit(1);
  browse("_http._tcp");
  DNSServiceRef hb = dnssd_double::last_ref(Kind::Browse).ref;
  announce(hb, "a", "a.local.", {"x=1"});
  address("a.local.", "198.18.1.1");
  dnssd_double::queue_browse(hb, kDNSServiceFlagsAdd, kInterface, 0, "b", "_http._tcp.");
  settle();
  std::map<std::string, bool> once;
  for (const dnssd_double::RefInfo &r : dnssd_double::live_refs(Kind::Resolve))
    once[r.name] = r.once;
  EXPECT_EQ(once, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
}

// A routable address that comes with the resolve lets callers hear of the peer at once, and the
// query still asks: a host with two A records has two addresses, not the one its resolve picked.
TEST_F(HandlesTest, TheResolvesAddressComesFirstAndTheQueryFindsTheRest) {
  struct Case {
    const char *address;  // what the resolve carries; "" none
    unsigned families;
    bool ipv6_query;
    bool added;  // at once, with the resolve's address
  } cases[] = {
      {"198.18.1.5", LANPEEK_FAMILY_IPV4, false, true},
      {"198.18.1.5", LANPEEK_FAMILY_BOTH, true, true},
      {"169.254.1.5", LANPEEK_FAMILY_IPV4, false, false},
      {"", LANPEEK_FAMILY_IPV4, false, false},
      {"198.18.1.5", LANPEEK_FAMILY_IPV6, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.address) + " families " + std::to_string(c.families));
    lanpeek_browser *browser = browse("_http._tcp", c.families);
    DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
    dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, kInterface, 0, "cam", "_http._tcp.");
    settle();
    dnssd_double::queue_resolve(ref_named(Kind::Resolve, "cam"), 0, kInterface, 0, "cam.local.",
                                dnssd_double::txt({"x=1"}), htons(80), "", c.address, 10);
    settle();
    bool ipv4_query = false, ipv6_query = false;
    for (const auto &info : dnssd_double::live_refs(Kind::AddrInfo))
      (info.protocol == kDNSServiceProtocol_IPv6 ? ipv6_query : ipv4_query) = true;
    EXPECT_EQ(ipv4_query, c.families != LANPEEK_FAMILY_IPV6);
    EXPECT_EQ(ipv6_query, c.ipv6_query);
    ASSERT_EQ(events(), c.added ? "ADDED cam" : "");
    if (c.added) {
      EXPECT_STREQ(seen_[0].peer->ipv4[0], c.address);
      address("cam.local.", c.address, 10, AF_INET,
              kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
      address("cam.local.", "198.18.1.6", 10);
      ASSERT_EQ(events(), "ADDED cam, CHANGED cam");
      const lanpeek_peer *p = seen_[1].peer;
      ASSERT_NE(p->ipv4[0], nullptr);
      ASSERT_NE(p->ipv4[1], nullptr);
      EXPECT_STREQ(p->ipv4[0], c.address);
      EXPECT_STREQ(p->ipv4[1], "198.18.1.6");
      // An IPv6 query left without an answer ends soon after the IPv4 addresses are known.
      manual_clock::advance_s(lanpeek_engine::kOtherFamilyGraceSeconds);
      settle();
      EXPECT_TRUE(dnssd_double::live_refs(Kind::AddrInfo).empty());
    }
    lanpeek_browser_free(browser);
    browsers_.clear();
    forget_events();
  }
}

TEST_F(HandlesTest, WatchThatFailsEndsAndThePeerRefreshesAsBefore) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "cam-1", "h1.local.", {"v=1"});
  address("h1.local.", "198.18.1.1");
  dnssd_double::queue_resolve(ref_named(Kind::Resolve, "cam-1"), 0, 0, kDNSServiceErr_Timeout, "",
                              {});
  settle();
  EXPECT_EQ(ref_named(Kind::Resolve, "cam-1"), nullptr);
  EXPECT_EQ(events(), "ADDED cam-1") << "the browse, not the watch, says when a peer goes";
  manual_clock::advance_s(96);
  EXPECT_NE(ref_named(Kind::Resolve, "cam-1"), nullptr) << "resolved again at the refresh";
  announce(b, "cam-1", "h1.local.", {"v=2"});
  address("h1.local.", "198.18.1.1");
  EXPECT_EQ(events(), "ADDED cam-1, CHANGED cam-1");
  EXPECT_NE(ref_named(Kind::Resolve, "cam-1"), nullptr) << "and watched again";
}

}  // namespace
}  // namespace handles_test
