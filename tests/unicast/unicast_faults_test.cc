// SPDX-License-Identifier: MIT
// The unicast engine against bad data and failing servers: damaged replies, outages, servers
// without EDNS or slow to answer, and configurations it refuses.
#include "unicast_harness.h"

namespace {

using namespace unicast_fixture;
using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;
using responder::Rr;

TEST(UnicastBrowse, BadDataHasADefinedOutcome) {
  struct Case {
    const char *what;
    std::function<void(Zone &)> zone;
    std::function<void(Harness &)> check;
    const char *warning;
    size_t peers;  // reported once the zone has been read
  } cases[] = {
      {"SRV to a host that does not exist: reported without address",
       [](Zone &z) { z.instance("cam-1", "ghost.site.test", 80, {"a=1"}); },
       [](Harness &h) {
         EXPECT_EQ(h.peers["cam-1"].host, "ghost.site.test.");
         EXPECT_TRUE(h.peers["cam-1"].ipv4.empty() && h.peers["cam-1"].ipv6.empty());
       },
       "has no address", 1},
      {"CNAME loop at the host",
       [](Zone &z) {
         z.instance("cam-1", "loop.site.test", 80, {"a=1"});
         Answer a;
         a.answer = {{"loop.site.test", kTypeCname, 60, responder::name("loop2.site.test")},
                     {"loop2.site.test", kTypeCname, 60, responder::name("loop.site.test")}};
         z.r.set("loop.site.test", kTypeA, a);
       },
       [](Harness &h) { EXPECT_TRUE(h.peers["cam-1"].ipv4.empty()); }, "CNAME loop", 1},
      {"A through a CNAME chain",
       [](Zone &z) {
         z.instance("cam-1", "alias.site.test", 80, {"a=1"});
         Answer a;
         a.answer = {{"alias.site.test", kTypeCname, 60, responder::name("real.site.test")},
                     {"real.site.test", kTypeA, 60, responder::a("198.19.0.5")}};
         z.r.set("alias.site.test", kTypeA, a);
       },
       [](Harness &h) { EXPECT_EQ(v4(h.peers["cam-1"]), "198.19.0.5"); }, nullptr, 1},
      {"TXT string overrunning its record: no items",
       [](Zone &z) {
         z.instance("cam-1", "h.site.test", 80, {});
         Answer t;
         t.answer = {{fq("cam-1"), kTypeTxt, 60,
                      std::string("\x03"
                                  "a=1\x09"
                                  "b=2",
                                  8)}};
         z.r.set(fq("cam-1"), kTypeTxt, t);
         z.host("h.site.test", "198.19.0.1", nullptr);
       },
       [](Harness &h) {
         EXPECT_EQ(h.peers["cam-1"].txt, "");
         EXPECT_EQ(v4(h.peers["cam-1"]), "198.19.0.1");
       },
       "malformed TXT record", 1},
      {"escaped dots and bytes in the instance name",
       [](Zone &z) {
         z.listed = {"Cam\\.1 \\001\\\\x"};
         z.ptr();
         z.instance(z.listed[0], "h.site.test", 80, {"a=1"});
         z.host("h.site.test", "198.19.0.1", nullptr);
       },
       [](Harness &h) {
         ASSERT_EQ(h.peers.size(), 1u);
         EXPECT_EQ(h.peers.begin()->first, "Cam.1 \x01\\x");
       },
       nullptr, 1},
      {"no SRV record: not reported",
       [](Zone &z) {
         z.instance("cam-1", "h.site.test", 80, {"a=1"});
         z.r.clear(fq("cam-1"), kTypeSrv);
       },
       [](Harness &h) { EXPECT_TRUE(h.peers.empty()); }, "has no usable SRV record", 0},
      {"SRV target \".\": not offered", [](Zone &z) { z.instance("cam-1", ".", 80, {"a=1"}); },
       [](Harness &h) { EXPECT_TRUE(h.peers.empty()); }, "has no usable SRV record", 0},
      {"PTR to another type's instance: ignored",
       [](Zone &z) {
         Answer p;
         p.answer = {{kPtr, kTypePtr, 60, responder::name("x._other._tcp.site.test")},
                     {kPtr, kTypePtr, 60, responder::name(fq("cam-1"))}};
         z.r.set(kPtr, kTypePtr, p);
         z.instance("cam-1", "h.site.test", 80, {"a=1"});
       },
       [](Harness &h) { EXPECT_EQ(h.peers.size(), 1u); }, "not instances of", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Zone z{h.r, 0, {"cam-1"}};  // TTL 0: refreshed every 100 ms
    z.ptr();
    c.zone(z);
    h.start();
    // The zone has been read: its peers reported (a peer comes with its addresses) and the
    // fault noticed. Then a few refresh rounds (TTL 0: one every 100 ms), counted in queries
    // rather than waited for, so that "said once" has had its chances to be said again.
    ASSERT_TRUE(h.run_until([&] {
      return h.peers.size() == c.peers && (!c.warning || log_capture::contains_text(c.warning));
    })) << log_capture::dump();
    const size_t read = h.r.seen().size();
    ASSERT_TRUE(h.run_until([&] { return h.r.seen().size() >= read + 10; }));
    c.check(h);
    // Said once, not again on every refresh while it lasts.
    size_t warnings = 0;
    for (auto &e : log_capture::entries()) {
      warnings += c.warning && e.message.find(c.warning) != std::string::npos;
    }
    EXPECT_EQ(warnings, c.warning ? 1u : 0u) << log_capture::dump();
    EXPECT_EQ(h.count('-') + h.count('~'), 0u);
  }
}

// Damaged replies anywhere after the question: whatever the engine makes of them, it must not
// crash, read out of bounds (the sanitizer builds) or hang, and what it reports stays inside
// what a reply can say: names whose SRV the server answered, well-formed TXT, bounded lists.
TEST(UnicastBrowse, DamagedRepliesAreSurvived) {
  const uint16_t types[] = {kTypePtr, kTypeSrv, kTypeTxt, kTypeA, kTypeAaaa};
  for (unsigned seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    Harness h;
    h.query_timeout_ms = 200;  // a reply damaged past reading is a timeout: keep them short
    Zone z{h.r, 60, {"cam-1", "cam-2"}};
    z.ptr();
    std::vector<Rr> extra = {{"h1.site.test", kTypeA, 60, responder::a("198.19.0.1")},
                             {"h1.site.test", kTypeAaaa, 60, responder::aaaa("2001:db8::1")}};
    z.instance("cam-1", "h1.site.test", 80, {"a=1", "b=2"}, true, extra);
    z.instance("cam-2", "h2.site.test", 81, {"c=3"});
    z.host("h2.site.test", "198.19.0.2", "2001:db8::2");
    // Damage one answer: the PTR set, an instance's SRV or TXT, or a host's addresses.
    uint16_t type = types[seed % 5];
    std::string owner = type == kTypePtr                         ? kPtr
                        : (type == kTypeSrv || type == kTypeTxt) ? fq("cam-1")
                                                                 : "h2.site.test";
    h.r.mutate(owner, type, seed);
    h.start();
    size_t last = 0;
    int still = 0;
    h.run_until([&] {
      size_t n = h.r.seen().size();
      still = (n == last) ? still + 1 : 0;
      last = n;
      return still >= 5;
    });
    for (auto &[name, p] : h.peers) {
      EXPECT_TRUE(name == "cam-1" || name == "cam-2") << name;
      EXPECT_LE(p.ipv4.size(), kMaxAddresses);
      EXPECT_LE(p.ipv6.size(), kMaxAddresses);
      EXPECT_TRUE(p.txt.empty() || dnswire::txt_well_formed(p.txt));
    }
  }
}

TEST(UnicastBrowse, FailingServerKeepsPeersAndRecovers) {
  struct Case {
    const char *what;
    std::function<void(Responder &, bool failing)> server;
    const char *reason;
  } cases[] = {
      {"SERVFAIL",
       [](Responder &r, bool f) {
         Answer a;
         a.rcode = 2;
         f ? r.set(kPtr, kTypePtr, a) : r.clear(kPtr, kTypePtr);
       },
       "SERVFAIL"},
      {"REFUSED",
       [](Responder &r, bool f) {
         Answer a;
         a.rcode = 5;
         f ? r.set(kPtr, kTypePtr, a) : r.clear(kPtr, kTypePtr);
       },
       "REFUSED"},
      {"silence", [](Responder &r, bool f) { r.set_silent(f); }, "timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.query_timeout_ms = 200;  // silence is an outage after three tries: 1.4 s
    // The PTR set failing two floors after the first set did is a new outage to the engine.
    // With TTL 0 every set is asked at the floor, and a loaded machine's replies spread them
    // by more than 100 ms: a floor that is long next to that keeps one outage one.
    h.min_refresh_ms = 500;
    Zone z{h.r, 0, {"cam-1"}};
    z.instance("cam-1", "h.site.test", 80, {"a=1"});
    z.host("h.site.test", "198.19.0.1", nullptr);
    // Failing from the start: nothing reported, one warning.
    c.server(h.r, true);
    h.start();
    ASSERT_TRUE(h.run_until([&] { return log_capture::contains_text("DNS server failed"); }))
        << log_capture::dump();
    EXPECT_TRUE(log_capture::contains_text(c.reason)) << log_capture::dump();
    c.server(h.r, false);
    z.ptr();
    ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 1; })) << log_capture::dump();
    EXPECT_TRUE(log_capture::contains_text("DNS server answering again"));
    // Failing again with a peer known: it is kept, not removed, and comes back unchanged.
    log_capture::clear();
    c.server(h.r, true);
    ASSERT_TRUE(h.run_until([&] { return log_capture::contains_text("keeping 1 peers"); }));
    h.run_for(300);
    c.server(h.r, false);
    z.ptr();
    ASSERT_TRUE(
        h.run_until([&] { return log_capture::contains_text("DNS server answering again"); }));
    EXPECT_EQ(h.count('-'), 0u);
    EXPECT_EQ(h.count('+'), 1u);
    size_t warnings = 0;
    for (auto &e : log_capture::entries()) {
      warnings += e.message.find("DNS server failed") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);  // once per outage, not once per query
  }
}

TEST(UnicastBrowse, ServerWithoutEdnsIsAskedAgainWithout) {
  Harness h;
  Zone z{h.r, 60, {"cam-1"}};
  z.ptr();
  z.instance("cam-1", "h.site.test", 80, {"a=1"});
  z.host("h.site.test", "198.19.0.1", nullptr);
  for (uint16_t t : {kTypePtr, kTypeSrv, kTypeTxt}) {
    std::string owner = t == kTypePtr ? kPtr : fq("cam-1");
    Answer a;
    a.answer.push_back({owner, t, 60,
                        t == kTypePtr   ? responder::name(fq("cam-1"))
                        : t == kTypeSrv ? responder::srv(80, "h.site.test")
                                        : responder::txt({"a=1"})});
    a.formerr_on_edns = true;
    h.r.set(owner, t, a);
  }
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 1; })) << log_capture::dump();
  EXPECT_EQ(h.r.count(kPtr, kTypePtr), 2u);  // with EDNS0, then without
  // Each query has a channel of its own, yet what the first one learnt holds for the rest.
  EXPECT_EQ(h.r.count(fq("cam-1"), kTypeSrv), 1u);
  EXPECT_TRUE(log_capture::contains_text("does not know EDNS0")) << log_capture::dump();
  EXPECT_FALSE(log_capture::contains_text("DNS server failed"));
}

TEST(UnicastBrowse, AnOutageIsReportedThoughOneRecordAlwaysFails) {
  Harness h;
  Zone z{h.r, 0, {"cam-1"}};
  z.ptr();
  z.instance("cam-1", "h.site.test", 80, {"a=1"});
  Answer servfail;
  servfail.rcode = 2;
  h.r.set("h.site.test", kTypeA, servfail);  // as BIND answers a CNAME loop
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 1; }));
  EXPECT_TRUE(h.peers["cam-1"].ipv4.empty());
  EXPECT_TRUE(log_capture::contains_text("SERVFAIL for h.site.test A"));
  h.run_for(300);
  h.r.set(kPtr, kTypePtr, servfail);
  ASSERT_TRUE(h.run_until([&] {
    return log_capture::contains_text("SERVFAIL for _kelo-video._tcp.site.test PTR");
  })) << log_capture::dump();
}

TEST(UnicastBrowse, SlowServerIsWaitedFor) {
  Harness h;
  Zone z{h.r, 60, {"cam-1"}};
  z.ptr();
  z.instance("cam-1", "h.site.test", 80, {"a=1"});
  Answer a;
  a.answer = {{"h.site.test", kTypeA, 60, responder::a("198.19.0.1")}};
  a.delay_ms = 150;  // well inside the first try
  h.r.set("h.site.test", kTypeA, a);
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 1; })) << log_capture::dump();
  EXPECT_EQ(v4(h.peers["cam-1"]), "198.19.0.1");
  EXPECT_FALSE(log_capture::contains_text("DNS server failed"));
}

TEST(UnicastBrowse, BadConfigurationIsRefused) {
  GMainContext *ctx = g_main_context_new();
  struct Case {
    std::string type, domain;
    std::vector<std::string> servers;
    const char *error;
  } cases[] = {{"kelo-video._tcp", "site.test", {}, "bad service type"},
               {"_kelo-video._sctp", "site.test", {}, "bad service type"},
               {"_kelo-video._tcp", "a..b", {}, "bad domain"},
               {"_kelo-video._tcp", "site.test", {"not an address"}, "bad DNS server list"}};
  for (const Case &c : cases) {
    BrowseConfig cfg;
    cfg.type = c.type;
    cfg.domain = c.domain;
    cfg.servers = c.servers;
    cfg.context = ctx;
    std::string error;
    EXPECT_EQ(unicast_browse_new(cfg, {}, &error), nullptr) << c.type;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  g_main_context_unref(ctx);
}

}  // namespace
