// SPDX-License-Identifier: MIT
// Browser handles on the DNS-SD double: what callers hear, in which order, and what the
// engine keeps asking the daemon.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <thread>

#include "engine/engine.h"
#include "engine/event_queue.h"
#include "handles_fixture.h"
#include "lanpeek_presence.h"
#include "service_type_cases.h"

namespace handles_test {
namespace {

const std::vector<std::string> kCamTxt = {"macaddress=021a2b3c4d5e", "product=Cam-X", "Zone=1",
                                          "ZONE=2"};

TEST_F(HandlesTest, PeerIsAddedOnceItHasAnAddressThenChangesAndGoes) {
  // A peer beyond the room for watches: its changes come with its refresh.
  lanpeek_engine::set_watch_limit(0);
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_http._tcp");
  announce(b, "cam-1", "cam-1.local.", kCamTxt, 8080);
  EXPECT_EQ(events(), "") << "no address yet";
  address("cam-1.local.", "198.18.1.5");
  ASSERT_EQ(events(), "ADDED cam-1");
  const lanpeek_peer *p = seen_[0].peer;
  EXPECT_STREQ(p->host, "cam-1.local.");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->interface_index, kInterface);
  EXPECT_STREQ(p->mac, "021A2B3C4D5E");
  EXPECT_STREQ(p->product, "Cam-X");
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(p->txt, "zone")), "1");
  ASSERT_NE(p->ipv4[0], nullptr);
  EXPECT_STREQ(p->ipv4[0], "198.18.1.5");
  EXPECT_EQ(p->ipv4[1], nullptr);
  EXPECT_EQ(p->ipv6[0], nullptr);
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), 0u) << "resolve ends with its answer";
  EXPECT_EQ(dnssd_double::live_refs(Kind::AddrInfo).size(), 0u) << "query ends with its batch";

  // The refresh at 80% of the TTL re-resolves: the same answer is no news, a new port is one
  // CHANGED, and the old view stays valid for whoever holds it.
  manual_clock::advance_s(96);
  announce(b, "cam-1", "cam-1.local.", kCamTxt, 8080);
  address("cam-1.local.", "198.18.1.5");
  EXPECT_EQ(events(), "ADDED cam-1");
  manual_clock::advance_s(96);
  announce(b, "cam-1", "cam-1.local.", {"macaddress=021a2b3c4d5e", "product=Cam-Y"}, 8081);
  ASSERT_EQ(events(), "ADDED cam-1, CHANGED cam-1");
  EXPECT_EQ(seen_[1].peer->port, 8081);
  EXPECT_STREQ(seen_[1].peer->product, "Cam-Y");
  EXPECT_EQ(seen_[0].peer->port, 8080);

  // A removal while a query is out cancels it.
  ASSERT_NE(ref_named(Kind::AddrInfo, "cam-1.local."), nullptr);
  dnssd_double::queue_browse(b, 0, kInterface, 0, "cam-1", "_http._tcp.");
  settle();
  EXPECT_EQ(events(), "ADDED cam-1, CHANGED cam-1, REMOVED cam-1");
  EXPECT_EQ(ref_named(Kind::AddrInfo, "cam-1.local."), nullptr);
  size_t n = 0;
  lanpeek_browser_peers_free(lanpeek_browser_peers(browsers_[0], &n));
  EXPECT_EQ(n, 0u);
}

TEST_F(HandlesTest, AddressesNotRefreshedWithinTheirTtlRemoveThePeer) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "cam-1", "cam-1.local.", kCamTxt);
  address("cam-1.local.", "198.18.1.5", 10);
  manual_clock::advance_s(8);
  EXPECT_NE(ref_named(Kind::Resolve, "cam-1"), nullptr) << "refresh at 80% of the TTL";
  settle();
  EXPECT_EQ(events(), "ADDED cam-1");
  manual_clock::advance_s(2);  // the peer left without a goodbye: nobody answers
  settle();
  EXPECT_EQ(events(), "ADDED cam-1, REMOVED cam-1");
  manual_clock::advance_s(8);  // the unanswered resolve ends by itself
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Resolve).empty());
  EXPECT_TRUE(log_capture::contains_text("No answer to the resolve of cam-1"));
}

// Why a peer went rides on its last view; a daemon that does not say leaves it unknown.
TEST_F(HandlesTest, RemovedViewsSayWhy) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "cam-1", "cam-1.local.", kCamTxt);
  address("cam-1.local.", "198.18.1.5", 10);
  announce(b, "cam-2", "cam-2.local.", kCamTxt);
  address("cam-2.local.", "198.18.1.6", 4500);
  ASSERT_EQ(events(), "ADDED cam-1, ADDED cam-2");
  EXPECT_EQ(lanpeek_peer_removed_reason(seen_[0].peer), LANPEEK_REMOVED_UNKNOWN) << "still there";
  manual_clock::advance_s(10);
  settle();
  dnssd_double::queue_browse(b, 0, kInterface, 0, "cam-2", "_http._tcp.");
  settle();
  ASSERT_EQ(events(), "ADDED cam-1, ADDED cam-2, REMOVED cam-1, REMOVED cam-2");
  EXPECT_EQ(lanpeek_peer_removed_reason(seen_[2].peer), LANPEEK_REMOVED_EXPIRED);
  EXPECT_EQ(lanpeek_peer_removed_reason(seen_[3].peer), LANPEEK_REMOVED_UNKNOWN);
  EXPECT_EQ(lanpeek_peer_removed_reason(nullptr), LANPEEK_REMOVED_UNKNOWN);
  EXPECT_STREQ(lanpeek_removed_reason_name(LANPEEK_REMOVED_PRESENCE_CHECK), "presence-check");
  EXPECT_STREQ(lanpeek_removed_reason_name(99), "unknown");

  // Only a peer the browser has now can be reconfirmed.
  GError *error = nullptr;
  EXPECT_FALSE(lanpeek_browser_reconfirm(browsers_[0], seen_[3].peer, &error));
  EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
  g_clear_error(&error);
}

TEST_F(HandlesTest, PresenceOptionsOutOfRangeAreRefused) {
  const struct {
    unsigned interval_ms, misses;
    bool ok;
  } cases[] = {{0, 0, true},    {500, 0, true},    {5000, 10, true},
               {499, 0, false}, {1000, 11, false}, {0, 3, false}};
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const auto &c : cases) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = "_http._tcp";
    o.presence_interval_ms = c.interval_ms;
    o.presence_misses = c.misses;
    GError *error = nullptr;
    lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, nullptr, &error);
    EXPECT_EQ(browser != nullptr, c.ok) << c.interval_ms << " ms, " << c.misses;
    EXPECT_EQ(c.ok || g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT), true);
    g_clear_error(&error);
    lanpeek_browser_free(browser);
  }
}

TEST_F(HandlesTest, PeerMovingHostNeverShowsTheOldHostsAddress) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "cam-1", "h1.local.", kCamTxt);
  address("h1.local.", "198.18.1.1");
  manual_clock::advance_s(96);
  announce(b, "cam-1", "h2.local.", kCamTxt);
  EXPECT_EQ(ref_named(Kind::AddrInfo, "h1.local."), nullptr);
  ASSERT_NE(ref_named(Kind::AddrInfo, "h2.local."), nullptr);
  EXPECT_EQ(events(), "ADDED cam-1") << "the old view stands while h2 is asked";
  address("h2.local.", "198.18.1.2");
  ASSERT_EQ(events(), "ADDED cam-1, CHANGED cam-1");
  EXPECT_STREQ(seen_[1].peer->host, "h2.local.");
  EXPECT_STREQ(seen_[1].peer->ipv4[0], "198.18.1.2");
  EXPECT_EQ(seen_[1].peer->ipv4[1], nullptr);

  // A host that never answers: the query ends after its time-out and the peer goes.
  manual_clock::advance_s(96);
  announce(b, "cam-1", "h3.local.", kCamTxt);
  manual_clock::advance_s(lanpeek_engine::kAddressTimeoutSeconds);
  settle();
  EXPECT_EQ(events(), "ADDED cam-1, CHANGED cam-1, REMOVED cam-1");
  EXPECT_TRUE(log_capture::contains_text("No IPv4 address for cam-1 (host h3.local.)"));
}

TEST_F(HandlesTest, Ipv6AddressesRoutableFirstWithLinkLocalScope) {
  browse("_http._tcp", LANPEEK_FAMILY_BOTH);
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "nas", "nas.local.", {"path=/"});
  EXPECT_EQ(dnssd_double::live_refs(Kind::AddrInfo).size(), 2u) << "one query per family";
  address("nas.local.", "fe80::2", 120, AF_INET6, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
  address("nas.local.", "2001:db8::2", 120, AF_INET6);
  ASSERT_EQ(events(), "ADDED nas");  // the MoreComing batch gives one event
  EXPECT_STREQ(seen_[0].peer->ipv6[0], "2001:db8::2");
  EXPECT_STREQ(seen_[0].peer->ipv6[1], "fe80::2%lo");
  EXPECT_EQ(seen_[0].peer->ipv4[0], nullptr);
  address("nas.local.", "169.254.7.7", 120, AF_INET,
          kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
  address("nas.local.", "198.18.1.9", 120);
  ASSERT_EQ(events(), "ADDED nas, CHANGED nas");
  EXPECT_STREQ(seen_[1].peer->ipv4[0], "198.18.1.9");
  EXPECT_STREQ(seen_[1].peer->ipv4[1], "169.254.7.7");

  // An IPv4-only host: our client never answers the IPv6 query, which ends soon after the
  // IPv4 answer instead of at the full time-out, quietly, and the peer stays.
  announce(b, "printer", "prn.local.", {"rp=q"});
  address("prn.local.", "198.18.1.10");
  ASSERT_NE(ref_named(Kind::AddrInfo, "prn.local."), nullptr);
  manual_clock::advance_s(lanpeek_engine::kOtherFamilyGraceSeconds);
  settle();
  EXPECT_EQ(ref_named(Kind::AddrInfo, "prn.local."), nullptr);
  EXPECT_EQ(events(), "ADDED nas, CHANGED nas, ADDED printer");
  EXPECT_EQ(
      log_capture::count(G_LOG_LEVEL_WARNING, "No IPv6 address for printer (host prn.local.)"), 0u);
}

TEST_F(HandlesTest, FiltersAndSubtypes) {
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_printer._sub._http._tcp";
  o.families = LANPEEK_FAMILY_IPV4;
  o.require_mac = 1;
  const char *products[] = {"cam-x", nullptr};
  o.products = products;
  auto cb = [](lanpeek_browser *, lanpeek_event e, const lanpeek_peer *p, void *data) {
    static_cast<std::vector<Seen> *>(data)->push_back({e, lanpeek_peer_ref(p)});
  };
  lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, &seen_, nullptr);
  ASSERT_NE(browser, nullptr);
  browsers_.push_back(browser);
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_http._tcp,_printer");
  announce(b, "no-mac", "a.local.", {"product=Cam-X"});
  announce(b, "other", "b.local.", {"macaddress=021a2b3c4d5f", "product=door"});
  announce(b, "cam", "c.local.", kCamTxt);
  EXPECT_EQ(dnssd_double::live_refs(Kind::AddrInfo).size(), 1u) << "filtered peers ask nothing";
  address("c.local.", "198.18.1.3");
  EXPECT_EQ(events(), "ADDED cam");

  // A list given without entries matches nothing, as with lanpeek_init; no list, anything.
  const char *no_keys[] = {nullptr};
  o.type = "_http._tcp";
  o.products = nullptr;
  o.keys = no_keys;
  browser = lanpeek_browser_new(&o, context_, cb, &seen_, nullptr);
  ASSERT_NE(browser, nullptr);
  browsers_.push_back(browser);
  announce(dnssd_double::last_ref(Kind::Browse).ref, "cam-2", "d.local.", kCamTxt);
  EXPECT_EQ(ref_named(Kind::AddrInfo, "d.local."), nullptr);
}

TEST_F(HandlesTest, BadOptionsAndMissingDaemonAreClearErrors) {
  struct Case {
    const char *type;
    const char *interface_name;
    const char *domain;
    int code;
  } cases[] = {
      {nullptr, nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"_http", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"http._tcp", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"_http._sctp", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"_a,b._tcp", nullptr, nullptr, LANPEEK_ERROR_INVALID_ARGUMENT},
      {"_http._tcp", "no-such-if0", nullptr, LANPEEK_ERROR_INTERFACE_UNKNOWN},
      {"_http._tcp", nullptr, "bad..domain", LANPEEK_ERROR_INVALID_ARGUMENT},
  };
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const Case &c : cases) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = c.type;
    o.interface_name = c.interface_name;
    o.domain = c.domain;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_browser_new(&o, context_, cb, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, c.code)) << error->message;
    g_error_free(error);
  }
  dnssd_double::fail_next_call(Kind::Browse, kDNSServiceErr_ServiceNotRunning);
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp.";
  GError *error = nullptr;
  EXPECT_EQ(lanpeek_browser_new(&o, context_, cb, nullptr, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_DAEMON_NOT_RUNNING));
  EXPECT_NE(strstr(error->message, lanpeek_strerror(LANPEEK_ERROR_DAEMON_NOT_RUNNING)), nullptr);
  g_error_free(error);
}

// The handle face gives every type the answer of the rule the backends apply, and hands a
// subtype browse on in dns_sd.h's form.
TEST_F(HandlesTest, ServiceTypesGetTheHousesAnswer) {
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const auto &c : service_type_cases::kCases) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = c.type;
    GError *error = nullptr;
    lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, nullptr, &error);
    EXPECT_EQ(browser != nullptr, c.valid) << c.type << ": " << (error ? error->message : "");
    EXPECT_EQ(error == nullptr, c.valid);
    g_clear_error(&error);
    if (browser != nullptr)
      lanpeek_browser_free(browser);
  }
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_sub1._SUB._kelo-video._TCP";
  lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, nullptr, nullptr);
  ASSERT_NE(browser, nullptr);
  browsers_.push_back(browser);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Browse).regtype, "_kelo-video._TCP,_sub1");
}

TEST_F(HandlesTest, TwoBrowsersOfDifferentTypesShareTheEngine) {
  std::vector<Seen> printers;
  browse("_http._tcp");
  DNSServiceRef http = dnssd_double::last_ref(Kind::Browse).ref;
  browse("_ipp._tcp", 0, &printers);
  DNSServiceRef ipp = dnssd_double::last_ref(Kind::Browse).ref;
  EXPECT_EQ(dnssd_double::live_refs(Kind::Browse).size(), 2u);
  announce(http, "web", "web.local.", {"path=/"});
  address("web.local.", "198.18.1.1");
  announce(ipp, "printer", "prn.local.", {"rp=q"});
  address("prn.local.", "198.18.1.2");
  EXPECT_EQ(events(), "ADDED web");
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_STREQ(printers[0].peer->name, "printer");
  lanpeek_browser_free(browsers_[0]);
  browsers_.erase(browsers_.begin());
  EXPECT_EQ(dnssd_double::live_refs(Kind::Browse).size(), 1u);
  dnssd_double::queue_browse(ipp, 0, kInterface, 0, "printer", "_ipp._tcp.");
  settle();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[1].event, LANPEEK_EVENT_REMOVED);
  for (Seen &s : printers) lanpeek_peer_unref(s.peer);
}

TEST_F(HandlesTest, FreeFromInsideTheCallbackStopsEverythingAfterIt) {
  struct State {
    lanpeek_browser *browser;
    int calls = 0;
  } state;
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  o.families = LANPEEK_FAMILY_IPV4;
  auto cb = [](lanpeek_browser *b, lanpeek_event, const lanpeek_peer *, void *data) {
    auto *s = static_cast<State *>(data);
    s->calls++;
    lanpeek_browser_free(b);
  };
  state.browser = lanpeek_browser_new(&o, context_, cb, &state, nullptr);
  ASSERT_NE(state.browser, nullptr);
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "a", "a.local.", {"x=1"});
  announce(b, "b", "b.local.", {"x=1"});
  // Both ADDED events are queued before the context runs; the first callback frees the browser.
  dnssd_double::queue_addr(ref_named(Kind::AddrInfo, "a.local."), kDNSServiceFlagsAdd, kInterface,
                           0, "198.18.1.1", 120);
  dnssd_double::queue_addr(ref_named(Kind::AddrInfo, "b.local."), kDNSServiceFlagsAdd, kInterface,
                           0, "198.18.1.2", 120);
  dnssd_double::wait_until([] { return dnssd_double::all_delivered(); });
  { std::lock_guard<std::mutex> lock(lanpeek_engine::engine_mutex()); }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  EXPECT_EQ(state.calls, 1);
}

TEST_F(HandlesTest, NoCallbackRunsOnceFreeReturns) {
  // Queued events of a freed browser are dropped.
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "a", "a.local.", {"x=1"});
  dnssd_double::queue_addr(ref_named(Kind::AddrInfo, "a.local."), kDNSServiceFlagsAdd, kInterface,
                           0, "198.18.1.1", 120);
  dnssd_double::wait_until([] { return dnssd_double::all_delivered(); });
  { std::lock_guard<std::mutex> lock(lanpeek_engine::engine_mutex()); }
  lanpeek_browser_free(browsers_[0]);
  browsers_.clear();
  while (g_main_context_iteration(context_, FALSE)) {
  }
  EXPECT_EQ(events(), "");

  // A callback running on the caller's loop thread is waited for by a free on another thread.
  struct State {
    std::atomic<bool> entered{false}, finished{false};
  } state;
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *data) {
    auto *s = static_cast<State *>(data);
    s->entered = true;
    g_usleep(100 * 1000);
    s->finished = true;
  };
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  o.families = LANPEEK_FAMILY_IPV4;
  lanpeek_browser *browser = lanpeek_browser_new(&o, context_, cb, &state, nullptr);
  ASSERT_NE(browser, nullptr);
  GMainLoop *loop = g_main_loop_new(context_, FALSE);
  std::thread caller([loop] { g_main_loop_run(loop); });
  b = dnssd_double::last_ref(Kind::Browse).ref;
  dnssd_double::queue_browse(b, kDNSServiceFlagsAdd, kInterface, 0, "c", "_http._tcp.");
  ASSERT_TRUE(dnssd_double::wait_until([] { return ref_named(Kind::Resolve, "c") != nullptr; }));
  dnssd_double::queue_resolve(ref_named(Kind::Resolve, "c"), 0, kInterface, 0, "c.local.",
                              dnssd_double::txt({"x=1"}));
  ASSERT_TRUE(
      dnssd_double::wait_until([] { return ref_named(Kind::AddrInfo, "c.local.") != nullptr; }));
  dnssd_double::queue_addr(ref_named(Kind::AddrInfo, "c.local."), kDNSServiceFlagsAdd, kInterface,
                           0, "198.18.1.3", 120);
  ASSERT_TRUE(dnssd_double::wait_until([&] { return state.entered.load(); }));
  lanpeek_browser_free(browser);
  EXPECT_TRUE(state.finished);
  g_main_loop_quit(loop);
  caller.join();
  g_main_loop_unref(loop);
}

TEST_F(HandlesTest, CallerThatLagsGetsTheNetChangePerPeer) {
  lanpeek_engine::set_event_queue_limit(6);
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "known", "k.local.", {"x=1"});
  address("k.local.", "198.18.1.1");
  ASSERT_EQ(events(), "ADDED known");

  hold_events_ = true;
  announce(b, "a", "a.local.", {"x=1"});
  address("a.local.", "198.18.1.2");
  manual_clock::advance_s(96);  // both refresh: new ports
  announce(b, "known", "k.local.", {"x=1"}, 81);
  announce(b, "a", "a.local.", {"x=1"}, 82);
  announce(b, "b", "b.local.", {"x=1"});
  address("b.local.", "198.18.1.3");
  dnssd_double::queue_browse(b, 0, kInterface, 0, "known", "_http._tcp.");
  dnssd_double::queue_browse(b, 0, kInterface, 0, "b", "_http._tcp.");
  settle();
  // Six events wait; the seventh folds them.
  announce(b, "c", "c.local.", {"x=1"});
  address("c.local.", "198.18.1.4");

  hold_events_ = false;
  settle();
  ASSERT_EQ(events(), "ADDED known, ADDED a, REMOVED known, ADDED c");
  EXPECT_EQ(seen_[1].peer->port, 82) << "the latest view";
  EXPECT_EQ(seen_[2].peer->port, 81);
  size_t n = 0;
  lanpeek_browser_peers_free(lanpeek_browser_peers(browsers_[0], &n));
  EXPECT_EQ(n, 2u);
}

size_t address_queries(const std::string &host) {
  size_t n = 0;
  for (const auto &info : dnssd_double::live_refs(Kind::AddrInfo)) n += info.name == host;
  return n;
}

TEST_F(HandlesTest, PeersOnOneHostShareItsAddressQueries) {
  browse("_http._tcp", LANPEEK_FAMILY_BOTH);
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  for (int i = 0; i < 20; ++i)
    announce(b, "svc-" + std::to_string(i), "dev.local.", {"x=1"}, 8000 + i);
  EXPECT_EQ(address_queries("dev.local."), 2u) << "one A and one AAAA for twenty services";
  address("dev.local.", "198.18.1.7");
  ASSERT_EQ(seen_.size(), 20u);
  for (const Seen &s : seen_) {
    EXPECT_EQ(s.event, LANPEEK_EVENT_ADDED);
    EXPECT_STREQ(s.peer->ipv4[0], "198.18.1.7");
  }
  // A browse of another type with a service on the answered host asks nothing more.
  std::vector<Seen> other;
  browse("_ipp._tcp", LANPEEK_FAMILY_IPV4, &other);
  announce(dnssd_double::last_ref(Kind::Browse).ref, "printer", "dev.local.", {"rp=q"});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_STREQ(other[0].peer->ipv4[0], "198.18.1.7");
  EXPECT_EQ(address_queries("dev.local."), 1u) << "only the AAAA query, still unanswered";
  for (Seen &s : other) lanpeek_peer_unref(s.peer);

  // The refresh asks once for the host, whichever peer's resolve answers first; a peer that
  // moves host leaves the others' query alone.
  manual_clock::advance_s(96);
  forget_events();
  for (int i = 1; i < 20; ++i)
    announce(b, "svc-" + std::to_string(i), "dev.local.", {"x=1"}, 8000 + i);
  announce(b, "svc-0", "other.local.", {"x=1"});
  EXPECT_EQ(address_queries("dev.local."), 2u);
  EXPECT_EQ(address_queries("other.local."), 2u);
  address("other.local.", "198.18.1.8");
  ASSERT_EQ(events(), "CHANGED svc-0");
  EXPECT_STREQ(seen_[0].peer->ipv4[0], "198.18.1.8");

  // The last peer on the host takes its queries with it.
  for (int i = 1; i < 20; ++i)
    dnssd_double::queue_browse(b, 0, kInterface, 0, "svc-" + std::to_string(i), "_http._tcp.");
  settle();
  EXPECT_EQ(address_queries("dev.local."), 1u) << "the IPv4 printer keeps the A query alone";
  lanpeek_browser_free(browsers_[1]);
  browsers_.pop_back();
  EXPECT_EQ(address_queries("dev.local."), 0u);
  EXPECT_EQ(address_queries("other.local."), 1u);
}

TEST_F(HandlesTest, CallbacksOnTwoThreadsFreeingEachOthersBrowserBothReturn) {
  static std::atomic<int> entered, freed;
  entered = 0;
  freed = 0;
  struct Side {
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    lanpeek_browser *browser = nullptr;
    lanpeek_browser *other = nullptr;
  } sides[2];
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *data) {
    auto *side = static_cast<Side *>(data);
    if (side->other == nullptr)
      return;
    ++entered;
    dnssd_double::wait_until([] { return entered == 2; });  // both callbacks are running
    lanpeek_browser_free(std::exchange(side->other, nullptr));
    ++freed;
  };
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.type = "_http._tcp";
  DNSServiceRef refs[2];
  for (int i = 0; i < 2; ++i) {
    sides[i].browser = lanpeek_browser_new(&o, sides[i].context, cb, &sides[i], nullptr);
    ASSERT_NE(sides[i].browser, nullptr);
    refs[i] = dnssd_double::last_ref(Kind::Browse).ref;
  }
  sides[0].other = sides[1].browser;
  sides[1].other = sides[0].browser;
  std::thread loops[2];
  for (int i = 0; i < 2; ++i)
    loops[i] = std::thread([loop = sides[i].loop] { g_main_loop_run(loop); });
  for (DNSServiceRef ref : refs) dnssd_double::hang_up(ref);  // DOWN on both
  if (!dnssd_double::wait_until([] { return freed == 2; }, std::chrono::seconds(10))) {
    fprintf(stderr, "two callbacks freeing each other's browser wait for each other\n");
    abort();
  }
  for (int i = 0; i < 2; ++i) {
    g_main_loop_quit(sides[i].loop);
    loops[i].join();
    g_main_loop_unref(sides[i].loop);
    g_main_context_unref(sides[i].context);
  }
}

TEST_F(HandlesTest, DaemonRestartKeepsPeersAndDropsThoseNotSeenAgain) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  announce(b, "stays", "s.local.", {"x=1"});
  address("s.local.", "198.18.1.1");
  announce(b, "goes", "g.local.", {"x=1"});
  address("g.local.", "198.18.1.2");
  dnssd_double::hang_up(b);
  ASSERT_TRUE(dnssd_double::wait_until([] { return dnssd_double::live_refs().empty(); }));
  settle();
  EXPECT_EQ(events(), "ADDED stays, ADDED goes, DOWN");
  EXPECT_TRUE(dnssd_double::live_refs().empty());
  EXPECT_EQ(manual_clock::pending(), 1u) << "only the retry: the peers' timers wait";

  dnssd_double::fail_next_call(Kind::Browse, kDNSServiceErr_ServiceNotRunning);
  manual_clock::advance_s(1);  // still away: the next try comes 2 s later
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Browse).empty());
  manual_clock::advance_s(2);
  settle();
  b = dnssd_double::last_ref(Kind::Browse).ref;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(events(), "ADDED stays, ADDED goes, DOWN, UP");
  announce(b, "stays", "s.local.", {"x=1"});
  address("s.local.", "198.18.1.1");
  manual_clock::advance_s(lanpeek_engine::kStaleGraceSeconds);
  settle();
  EXPECT_EQ(events(), "ADDED stays, ADDED goes, DOWN, UP, REMOVED goes");
}

TEST_F(HandlesTest, FailedBrowseRestartsWithGrowingBackOff) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  dnssd_double::queue_browse(b, 0, 0, kDNSServiceErr_Unknown, "");
  settle();
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Browse).empty());
  manual_clock::advance_s(1);
  b = dnssd_double::last_ref(Kind::Browse).ref;
  ASSERT_NE(b, nullptr);
  dnssd_double::queue_browse(b, 0, 0, kDNSServiceErr_Unknown, "");
  settle();
  manual_clock::advance_s(1);
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Browse).empty()) << "the second wait is 2 s";
  manual_clock::advance_s(1);
  EXPECT_EQ(dnssd_double::live_refs(Kind::Browse).size(), 1u);
  EXPECT_EQ(events(), "") << "a browse error is no daemon loss";
}

TEST_F(HandlesTest, ResolvesInFlightAreCapped) {
  browse();
  DNSServiceRef b = dnssd_double::last_ref(Kind::Browse).ref;
  const size_t cap = lanpeek_engine::kMaxResolvesPerBrowse;
  for (size_t i = 0; i < cap + 8; ++i) {
    dnssd_double::queue_browse(b, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, kInterface, 0,
                               "p" + std::to_string(i), "_http._tcp.");
  }
  settle();
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), cap);
  // A goodbye for a waiting peer takes it out of the queue; an answer frees a slot.
  dnssd_double::queue_browse(b, 0, kInterface, 0, "p" + std::to_string(cap), "_http._tcp.");
  settle();
  announce(b, "p0", "p0.local.", {"x=1"});
  EXPECT_EQ(dnssd_double::live_refs(Kind::Resolve).size(), cap + 1) << "p0's is its watch now";
  EXPECT_NE(ref_named(Kind::Resolve, "p" + std::to_string(cap + 1)), nullptr);
}

}  // namespace
}  // namespace handles_test
