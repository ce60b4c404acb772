// SPDX-License-Identifier: MIT
// Browsers with unicast domains, against the loopback DNS responder: the same filters, families
// and views as mDNS peers, both kinds side by side in one browser, and the handle guarantees.
#include <algorithm>
#include <functional>

#include "handles_fixture.h"
#include "responder.h"
#include "wire.h"

namespace handles_test {
namespace {

using lanpeek::unicast::kTypeA;
using lanpeek::unicast::kTypeAaaa;
using lanpeek::unicast::kTypePtr;
using lanpeek::unicast::kTypeSoa;
using lanpeek::unicast::kTypeSrv;
using lanpeek::unicast::kTypeTxt;
using responder::Answer;

// The name whose PTR records list the instances. An instance's full name is its label, a dot and
// this name, as in "cam-1._kelo-video._tcp.site.test".
constexpr char kPtr[] = "_kelo-video._tcp.site.test";

// One instance of the test zone. A null a4 or a6 means that its host has no address of that
// family.
struct Instance {
  const char *label, *host;
  std::vector<std::string> txt;
  const char *a4, *a6;
};

// The unicast engine's timers compare against the real clock, so these tests run on it.
class UnicastBrowserTest : public HandlesTest {
 protected:
  // The clock is switched after the fixture's own set-up, so that the real one is in force when
  // the test body starts.
  void SetUp() override {
    HandlesTest::SetUp();
    manual_clock::disable();
  }

  // Publishes the instances on the responder: SRV, TXT and both address types for each, and one
  // PTR answer that lists them all. Addresses are stored by host, so instances that share a host
  // must give the same ones; otherwise the last instance replaces what the earlier ones set.
  void zone(const std::vector<Instance> &instances) {
    Answer ptr;
    for (const Instance &i : instances) {
      const std::string fq = std::string(i.label) + "." + kPtr;
      ptr.answer.push_back({kPtr, kTypePtr, 300, responder::name(fq)});
      Answer srv, txt, a, aaaa;
      srv.answer.push_back({fq, kTypeSrv, 300, responder::srv(8080, i.host)});
      txt.answer.push_back({fq, kTypeTxt, 300, responder::txt(i.txt)});
      r_.set(fq, kTypeSrv, srv);
      r_.set(fq, kTypeTxt, txt);
      // For a family the host lacks, the answer holds no address but an SOA in the authority
      // section. That is how DNS says that the name has no such record, so the browser gets a
      // reply instead of waiting for a timeout.
      Answer none;
      none.authority.push_back({"site.test", kTypeSoa, 60, responder::soa(60)});
      if (i.a4)
        a.answer.push_back({i.host, kTypeA, 300, responder::a(i.a4)});
      if (i.a6)
        aaaa.answer.push_back({i.host, kTypeAaaa, 300, responder::aaaa(i.a6)});
      r_.set(i.host, kTypeA, i.a4 ? a : none);
      r_.set(i.host, kTypeAaaa, i.a6 ? aaaa : none);
    }
    r_.set(kPtr, kTypePtr, ptr);
  }

  // Opens a browser that asks the test's responder, with the default type filled in if the options
  // name none. Without a callback the events are collected in seen_, and data is ignored. The
  // browser is also kept in browsers_, so a test that frees it itself must clear that list.
  lanpeek_browser *open(lanpeek_browser_options &o, lanpeek_browser_callback cb = nullptr,
                        void *data = nullptr) {
    // The text and the array are members because o.servers points at them and the options outlive
    // this call.
    server_ = r_.server();
    servers_[0] = server_.c_str();
    o.servers = servers_;
    if (o.type == nullptr)
      o.type = "_kelo-video._tcp";
    GError *error = nullptr;
    // Captures nothing, so that it converts to a plain function pointer; seen_ arrives through the
    // data argument. The peer is referenced because the tests read it long after the callback has
    // returned.
    auto record = [](lanpeek_browser *, lanpeek_event event, const lanpeek_peer *peer, void *d) {
      static_cast<std::vector<Seen> *>(d)->push_back(
          {event, peer ? lanpeek_peer_ref(peer) : nullptr});
    };
    lanpeek_browser *b =
        lanpeek_browser_new(&o, context_, cb ? cb : record, cb ? data : &seen_, &error);
    EXPECT_NE(b, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (b != nullptr)
      browsers_.push_back(b);
    return b;
  }

  // Runs the caller context until done() or 5 s, then a little longer for anything extra.
  bool run_until(const std::function<bool()> &done) {
    // Iterates without blocking and sleeps 2 ms between rounds, so the deadline is checked even
    // when no event arrives.
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) {
      g_main_context_iteration(context_, FALSE);
      g_usleep(2000);
    }
    // Another 150 ms, after which done() is asked again. A test that expects an exact count
    // therefore also fails if a surplus event turns up late.
    const gint64 extra = g_get_monotonic_time() + 150 * 1000;
    while (g_get_monotonic_time() < extra) {
      g_main_context_iteration(context_, FALSE);
      g_usleep(2000);
    }
    return done();
  }

  // The events as sorted text, such as "ADDED cam-1, ADDED cam-2", because the order in which the
  // answers arrive is not fixed. The recorded events must carry a peer, since its name is read
  // without a check.
  std::string names() const {
    std::vector<std::string> n;
    for (const Seen &s : seen_) n.push_back(std::string(event_name(s.event)) + " " + s.peer->name);
    std::sort(n.begin(), n.end());
    std::string out;
    for (const std::string &s : n) out += (out.empty() ? "" : ", ") + s;
    return out;
  }

  responder::Responder r_;
  std::string server_;
  // The second entry stays null and ends the list.
  const char *servers_[2] = {nullptr, nullptr};
};

TEST_F(UnicastBrowserTest, PeersPassTheSameFiltersAndFamiliesAsMdnsPeers) {
  // The three differ so that each filter splits them: cam-1 has both families, a MAC address and
  // the product; cam-2 has the product but neither IPv6 nor a MAC address; cam-3 has a MAC address
  // but another product and no IPv4. Key and product spellings vary in case on purpose of the
  // comparison.
  zone({{"cam-1",
         "h1.site.test",
         {"macaddress=021a2b3c4d5e", "product=Vela"},
         "198.19.0.1",
         "2001:db8::1"},
        {"cam-2", "h2.site.test", {"product=vela"}, "198.19.0.2", nullptr},
        {"cam-3",
         "h3.site.test",
         {"MACADDRESS=0a1b2c3d4e5f", "product=Orsa"},
         nullptr,
         "2001:db8::3"}});
  const char *vela[] = {"VELA", nullptr};
  const char *key[] = {"Product", nullptr};
  struct Case {
    unsigned families;
    bool require_mac;
    const char *const *products;
    const char *const *keys;
    const char *expect;
  } cases[] = {
      {0, false, nullptr, nullptr, "ADDED cam-1, ADDED cam-2, ADDED cam-3"},
      {LANPEEK_FAMILY_IPV4, false, nullptr, nullptr, "ADDED cam-1, ADDED cam-2"},
      {LANPEEK_FAMILY_IPV6, false, nullptr, nullptr, "ADDED cam-1, ADDED cam-3"},
      {0, true, nullptr, nullptr, "ADDED cam-1, ADDED cam-3"},
      {0, false, vela, nullptr, "ADDED cam-1, ADDED cam-2"},
      {LANPEEK_FAMILY_IPV6, true, vela, key, "ADDED cam-1"},
  };
  for (const Case &c : cases) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    const char *domains[] = {"site.test", nullptr};
    o.domains = domains;
    o.families = c.families;
    o.require_mac = c.require_mac;
    o.products = c.products;
    o.keys = c.keys;
    lanpeek_browser *b = open(o);
    // The number of expected events, counted by the commas: "ADDED cam-1, ADDED cam-2" has one
    // comma, so two events.
    const size_t want = std::count(c.expect, c.expect + strlen(c.expect), ',') + 1;
    EXPECT_TRUE(run_until([&] { return seen_.size() >= want; })) << log_capture::dump();
    // Compared after the extra wait in run_until, so a peer that the filter should have held back
    // would show up here as well.
    EXPECT_EQ(names(), c.expect) << "families " << c.families << " mac " << c.require_mac;
    // The list of current peers must agree with the events, not just the events with the table.
    size_t n = 0;
    lanpeek_browser_peers_free(lanpeek_browser_peers(b, &n));
    EXPECT_EQ(n, want);
    // The fields do not depend on the filters, so one look at them in the unfiltered row is
    // enough.
    if (c.families == 0 && !c.require_mac && c.products == nullptr) {
      const lanpeek_peer *p = nullptr;
      // Picks cam-1 out by name, as it may have been announced in any position.
      for (const Seen &s : seen_) p = strcmp(s.peer->name, "cam-1") == 0 ? s.peer : p;
      ASSERT_NE(p, nullptr);
      EXPECT_STREQ(p->type, "_kelo-video._tcp.");
      EXPECT_STREQ(p->domain, "site.test.");
      EXPECT_STREQ(p->host, "h1.site.test.");
      EXPECT_EQ(p->port, 8080);
      EXPECT_STREQ(p->mac, "021A2B3C4D5E");
      EXPECT_STREQ(p->product, "Vela");
      // The record spells the key "product"; the table finds it in any case and keeps the value as
      // written.
      EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(p->txt, "PRODUCT")), "Vela");
      ASSERT_NE(p->ipv4[0], nullptr);
      EXPECT_STREQ(p->ipv4[0], "198.19.0.1");
      ASSERT_NE(p->ipv6[0], nullptr);
      EXPECT_STREQ(p->ipv6[0], "2001:db8::1");
    }
    lanpeek_browser_free(b);
    // The browser is already freed, so its pointer must not stay in the fixture's list. The events
    // go too, or the next row would start with this row's count and names.
    browsers_.clear();
    forget_events();
  }
}

// What a one-shot caller waits for: the list, then every listed instance's records, however
// slow the server; an instance without a usable SRV and one the filters turn away count as
// settled, and at 0 the peers are there to be taken.
TEST_F(UnicastBrowserTest, UnresolvedCountsWhatTheListStillWaitsFor) {
  // cam-1 and no-mac share a host, and with it the same address.
  zone({{"cam-1", "h1.site.test", {"macaddress=021a2b3c4d5e"}, "198.19.0.1", nullptr},
        {"cam-2", "h2.site.test", {"macaddress=021a2b3c4d5f"}, "198.19.0.2", nullptr},
        {"no-mac", "h1.site.test", {"a=1"}, "198.19.0.1", nullptr}});
  // Replaces the address answer that zone() set for cam-2's host with the same address sent late.
  Answer slow;
  slow.answer.push_back({"h2.site.test", kTypeA, 300, responder::a("198.19.0.2")});
  slow.delay_ms = 2000;  // long enough to be seen waiting on a loaded machine
  r_.set("h2.site.test", kTypeA, slow);
  // Replaces the list from zone() too; "gone" is named in it but has no SRV, TXT or address
  // records.
  Answer ptr;  // and a listed instance that does not exist
  for (const char *l : {"cam-1", "cam-2", "no-mac", "gone"})
    ptr.answer.push_back({kPtr, kTypePtr, 300, responder::name(std::string(l) + "." + kPtr)});
  r_.set(kPtr, kTypePtr, ptr);

  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  const char *domains[] = {"site.test", nullptr};
  o.domains = domains;
  o.require_mac = 1;
  lanpeek_browser *b = open(o);
  EXPECT_GE(lanpeek_browser_unresolved(b), 1u);  // the list has not been answered yet
  // Of the four listed, cam-1 is resolved, no-mac is filtered out and gone has no SRV, which
  // leaves cam-2. The count may already be 1 while the list itself is awaited; the extra 150 ms
  // and the second check in run_until are what make this about cam-2. The 2 s delay must stay well
  // above that wait.
  EXPECT_TRUE(run_until([&] { return lanpeek_browser_unresolved(b) == 1; }))
      << log_capture::dump();  // cam-2, whose host answers late
  size_t n = 0;
  lanpeek_browser_peers_free(lanpeek_browser_peers(b, &n));
  // cam-1 can be taken while cam-2 is still open.
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(run_until([&] { return lanpeek_browser_unresolved(b) == 0; }));
  lanpeek_browser_peers_free(lanpeek_browser_peers(b, &n));
  // cam-2 has joined; no-mac was settled without becoming a peer.
  EXPECT_EQ(n, 2u);

  lanpeek_browser_options local;
  lanpeek_browser_options_init(&local);
  local.type = "_kelo-video._tcp";
  GError *error = nullptr;
  lanpeek_browser *m = lanpeek_browser_new(
      &local, context_, [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {},
      nullptr, &error);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(lanpeek_browser_unresolved(m), 0u);  // mDNS only: nothing has an end to wait for
  lanpeek_browser_free(m);
}

TEST_F(UnicastBrowserTest, LocalAndUnicastDomainsInOneBrowser) {
  zone({{"far-cam", "far.site.test", {"product=Vela"}, "198.19.0.9", nullptr}});
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  const char *domains[] = {"local.", "site.test", nullptr};
  o.domains = domains;
  o.families = LANPEEK_FAMILY_IPV4;
  o.type = "_kelo-video._tcp";
  lanpeek_browser *b = open(o);
  // The unicast domain opens no browse with the mDNS daemon: the one that is live belongs to
  // "local.".
  auto browses = dnssd_double::live_refs(Kind::Browse);
  ASSERT_EQ(browses.size(), 1u);
  EXPECT_EQ(browses[0].domain, "local.");
  // The mDNS peer is led through its steps by hand: browse result, resolve, address. Each settle()
  // lets the engine start the next query, which has to exist before it can be answered. far-cam
  // needs none of this, as the responder answers for it.
  dnssd_double::queue_browse(browses[0].ref, kDNSServiceFlagsAdd, kInterface, 0, "near-cam",
                             "_kelo-video._tcp.", "local.");
  settle();
  DNSServiceRef resolve = ref_named(Kind::Resolve, "near-cam");
  ASSERT_NE(resolve, nullptr);
  dnssd_double::queue_resolve(resolve, 0, kInterface, 0, "near.local.", {}, htons(80));
  settle();
  address("near.local.", "198.18.0.5");
  EXPECT_TRUE(run_until([&] { return seen_.size() >= 2; })) << log_capture::dump();
  EXPECT_EQ(names(), "ADDED far-cam, ADDED near-cam");
  size_t n = 0;
  const lanpeek_peer **peers = lanpeek_browser_peers(b, &n);
  ASSERT_EQ(n, 2u);
  // Sorted, because the order of the two peers in the list is not part of what is tested.
  std::vector<std::string> domains_seen = {peers[0]->domain, peers[1]->domain};
  std::sort(domains_seen.begin(), domains_seen.end());
  EXPECT_EQ(domains_seen, (std::vector<std::string>{"local.", "site.test."}));
  lanpeek_browser_peers_free(peers);
}

TEST_F(UnicastBrowserTest, FreeFromInsideTheCallbackEndsUnicastEventsToo) {
  // Three instances on one host, so that more events would be due after the first one has freed
  // the browser.
  zone({{"cam-1", "h.site.test", {"a=1"}, "198.19.0.1", nullptr},
        {"cam-2", "h.site.test", {"a=2"}, "198.19.0.1", nullptr},
        {"cam-3", "h.site.test", {"a=3"}, "198.19.0.1", nullptr}});
  struct State {
    lanpeek_browser *browser = nullptr;
    int calls = 0;
  } state;
  lanpeek_browser_options o;
  lanpeek_browser_options_init(&o);
  o.domain = "site.test";  // the single-domain option: unicast too, not mDNS in that domain
  // Frees the browser in its first call. A second call would raise the counter to 2, which the
  // last check catches.
  auto cb = [](lanpeek_browser *b, lanpeek_event, const lanpeek_peer *, void *data) {
    auto *s = static_cast<State *>(data);
    ++s->calls;
    lanpeek_browser_free(b);
    s->browser = nullptr;
  };
  state.browser = open(o, cb, &state);
  // The pointer is dropped here so that the fixture does not keep a browser that the callback
  // frees.
  browsers_.clear();  // freed by its callback
  EXPECT_TRUE(dnssd_double::live_refs(Kind::Browse).empty());
  // The condition holds after one call, and the extra 150 ms then give events for the other two
  // instances time to show up.
  EXPECT_TRUE(run_until([&] { return state.calls > 0; }));
  EXPECT_EQ(state.calls, 1);
}

TEST_F(UnicastBrowserTest, BadDomainAndServerOptionsAreClearErrors) {
  const char *site[] = {"site.test", nullptr};
  const char *bad_domain[] = {"site.test", "a..b", nullptr};
  const char *local_only[] = {"local.", nullptr};
  const char *bad_server[] = {"not an address", nullptr};
  const char *good_server[] = {"127.0.0.1:53", nullptr};
  // One bad set of options and a part of the message it must give. Servers need at least one
  // unicast domain: "local." alone is refused, and so is naming no domain at all.
  struct Case {
    const char *domain;
    const char *const *domains;
    const char *const *servers;
    const char *why;
  } cases[] = {
      {"site.test", site, nullptr, "either domain or domains"},
      {nullptr, bad_domain, nullptr, "Not a domain"},
      {nullptr, local_only, good_server, "only asked for unicast domains"},
      {nullptr, nullptr, good_server, "only asked for unicast domains"},
      {nullptr, site, bad_server, "bad DNS server list"},
  };
  // A valid callback and type in each row, so that the refusal can come from the domains or the
  // servers alone.
  auto cb = [](lanpeek_browser *, lanpeek_event, const lanpeek_peer *, void *) {};
  for (const Case &c : cases) {
    lanpeek_browser_options o;
    lanpeek_browser_options_init(&o);
    o.type = "_kelo-video._tcp";
    o.domain = c.domain;
    o.domains = c.domains;
    o.servers = c.servers;
    GError *error = nullptr;
    EXPECT_EQ(lanpeek_browser_new(&o, context_, cb, nullptr, &error), nullptr) << c.why;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT));
    // The error code is the same in all rows, so the text is what tells which check refused the
    // options.
    EXPECT_NE(strstr(error->message, c.why), nullptr) << error->message;
    g_error_free(error);
  }
}

}  // namespace
}  // namespace handles_test
