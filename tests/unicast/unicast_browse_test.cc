// SPDX-License-Identifier: MIT
// The unicast engine against the loopback responder: names and TXT on the wire, what reaches
// callers as the zone changes, and a browse freed while it runs.
#include "unicast_harness.h"

namespace {

using namespace unicast_fixture;
using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;
using responder::Rr;

TEST(UnicastWire, NamesEscapesAndTxt) {
  struct Case {
    std::string name;
    bool ok;
    std::vector<std::string> labels;
  } cases[] = {
      {"cam-1._kelo-video._tcp.site.test.", true, {"cam-1", "_kelo-video", "_tcp", "site", "test"}},
      {"My\\.Cam\\0011",
       true,
       {"My.Cam\x01"
        "1"}},
      {"a\\\\b.c", true, {"a\\b", "c"}},
      {"a..b", false, {}},
      {"a\\", false, {}},
      {"a\\25x", false, {}},
      {"a\\999", false, {}},
      {std::string(64, 'x'), false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> labels;
    EXPECT_EQ(name_labels(c.name, &labels), c.ok);
    if (c.ok) {
      EXPECT_EQ(labels, c.labels);
    }
  }
  // Every byte survives escaping and unescaping.
  std::string all;
  for (int i = 1; i < 64; i++) {
    all.push_back(static_cast<char>(i * 4 - 1));
  }
  std::vector<std::string> back;
  ASSERT_TRUE(name_labels(escape_label(all) + ".x", &back));
  EXPECT_EQ(back[0], all);
  EXPECT_TRUE(same_name("Cam\\.1.Site.TEST.", "cam\\.1.site.test"));
  EXPECT_FALSE(same_name("cam\\.1.site.test", "cam.1.site.test"));

  struct Txt {
    std::string rdata;
    bool ok;
  } txts[] = {{std::string("\x03"
                           "a=b\x00",
                           5),
               true},
              {"\x05"
               "ab",
               false},
              {"\x02"
               "ab\x03"
               "cd",
               false},
              {"", false}};
  for (const Txt &t : txts) {
    EXPECT_EQ(dnswire::txt_well_formed(t.rdata), t.ok) << t.rdata.size();
  }
}

TEST(UnicastBrowse, FindsPeersWithAddressesFromTheSrvAnswer) {
  Harness h;
  Zone z{h.r, 300, {"cam-1", "cam-2", "cam-3", "cam-4"}};
  z.ptr();
  std::vector<Rr> h1 = {{"h1.site.test", kTypeA, 300, responder::a("198.19.0.1")},
                        {"h1.site.test", kTypeAaaa, 300, responder::aaaa("2001:db8::1")}};
  z.instance("cam-1", "h1.site.test", 80, {"macaddress=021a2b3c4d5e", "product=Vela"}, true, h1);
  z.instance("cam-2", "h1.site.test", 81, {"product=Vela"}, true, h1);
  z.instance("cam-3", "h2.site.test", 82, {}, false);
  z.instance("cam-4", "H2.Site.Test", 83, {"x"}, false);
  z.host("h1.site.test", "198.19.0.99", nullptr);  // never asked: the additional section won
  z.host("h2.site.test", "198.19.0.2", nullptr);
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 4; })) << log_capture::dump();

  const PeerView &p = h.peers["cam-1"];
  EXPECT_EQ(p.type, "_kelo-video._tcp");
  EXPECT_EQ(p.domain, "site.test.");
  EXPECT_EQ(p.host, "h1.site.test.");
  EXPECT_EQ(p.port, 80);
  EXPECT_EQ(p.txt, responder::txt({"macaddress=021a2b3c4d5e", "product=Vela"}));
  EXPECT_EQ(v4(p), "198.19.0.1");
  EXPECT_EQ(v6(p), "2001:db8::1");
  EXPECT_EQ(h.peers["cam-3"].txt, "");  // an empty TXT RDATA is malformed: zero items
  EXPECT_EQ(v4(h.peers["cam-4"]), "198.19.0.2");
  EXPECT_EQ(v6(h.peers["cam-4"]), "");
  EXPECT_EQ(h.count('+'), 4u);
  EXPECT_EQ(h.count('~'), 0u);
  // Addresses come from the additional section, and a host shared by instances is asked once,
  // whatever case its name is written in.
  EXPECT_EQ(h.r.count("h1.site.test", kTypeA) + h.r.count("h1.site.test", kTypeAaaa), 0u);
  EXPECT_EQ(h.r.count("h2.site.test", kTypeA), 1u);
  EXPECT_EQ(h.r.count("h2.site.test", kTypeAaaa), 1u);
}

// A server's additional records count only inside the browsed domain: an address it adds for a
// host of another zone, one the browse already knows, must neither move that host nor spare it
// its own query.
TEST(UnicastBrowse, AdditionalRecordsOutsideTheDomainAreNotBelieved) {
  Harness h;
  Zone z{h.r, 0, {"cam-1", "cam-2"}};  // TTL 0: refreshed every 100 ms, lies and all
  z.ptr();
  z.instance("cam-1", "cam2.other.test", 80, {"a=1"});
  std::vector<Rr> lies = {{"cam2.other.test", kTypeA, 86400, responder::a("198.19.0.66")},
                          {"CAM2.Other.Test", kTypeAaaa, 86400, responder::aaaa("2001:db8::66")},
                          {"h2.site.test", kTypeA, 60, responder::a("198.19.0.2")},
                          {"h2.test", kTypeA, 60, responder::a("198.19.0.67")}};
  z.instance("cam-2", "h2.site.test", 81, {"a=2"}, true, lies);
  z.host("cam2.other.test", "198.19.0.99", nullptr);
  z.host("h2.site.test", "198.19.0.98", nullptr);  // never asked: in the domain, so believed
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == 2; })) << log_capture::dump();
  const size_t read = h.r.seen().size();
  ASSERT_TRUE(h.run_until([&] { return h.r.seen().size() >= read + 20; }));
  EXPECT_EQ(v4(h.peers["cam-1"]), "198.19.0.99");
  EXPECT_EQ(v6(h.peers["cam-1"]), "");
  EXPECT_EQ(v4(h.peers["cam-2"]), "198.19.0.2");
  EXPECT_GE(h.r.count("cam2.other.test", kTypeA), 2u);
  EXPECT_EQ(h.r.count("h2.site.test", kTypeA), 0u);
  EXPECT_EQ(h.count('~'), 0u);
}

TEST(UnicastBrowse, RefreshTurnsZoneChangesIntoEvents) {
  Harness h;
  Zone z{h.r, 0, {"cam-1"}};  // TTL 0: every set is refreshed at the floor
  z.ptr();
  z.instance("cam-1", "h1.site.test", 80, {"v=1"});
  z.host("h1.site.test", "198.19.0.1", nullptr, 3600);
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.count("cam-1"); }));

  z.listed.push_back("cam-2");
  z.instance("cam-2", "h1.site.test", 81, {"v=1"});
  z.ptr();
  ASSERT_TRUE(h.run_until([&] { return h.peers.count("cam-2"); }));

  z.instance("cam-1", "h1.site.test", 80, {"v=2"});
  ASSERT_TRUE(h.run_until([&] { return h.peers["cam-1"].txt == responder::txt({"v=2"}); }));
  z.instance("cam-1", "h1.site.test", 8080, {"v=2"});
  ASSERT_TRUE(h.run_until([&] { return h.peers["cam-1"].port == 8080; }));
  z.host("h1.site.test", "198.19.0.7", nullptr, 3600);
  ASSERT_TRUE(h.run_until([&] { return v4(h.peers["cam-2"]) == "198.19.0.7"; }));
  EXPECT_EQ(v4(h.peers["cam-1"]), "198.19.0.7");
  EXPECT_EQ(h.count('~'), 4u);  // TXT, port, and the address of both

  z.listed = {"cam-1"};
  z.ptr();
  ASSERT_TRUE(h.run_until([&] { return !h.peers.count("cam-2"); }));
  h.r.clear(fq("cam-1"), kTypeSrv);  // deleted from the zone: NXDOMAIN
  ASSERT_TRUE(h.run_until([&] { return h.peers.empty(); }));
  EXPECT_TRUE(log_capture::contains_text("has no usable SRV record"));

  // The host's NODATA for AAAA is cached for its negative TTL, an hour, while the A set has
  // been asked for again and again.
  EXPECT_EQ(h.r.count("h1.site.test", kTypeAaaa), 1u);
  EXPECT_GT(h.r.count("h1.site.test", kTypeA), 2u);
}

TEST(UnicastBrowse, LargeSetOverTcpWithFreshPortsAndRandomIds) {
  Harness h;
  Zone z{h.r, 300, {}};
  const int n = 300;
  for (int i = 0; i < n; i++) {
    z.listed.push_back("cam-" + std::to_string(i));
    z.instance(z.listed.back(), "h" + std::to_string(i % 10) + ".site.test", 80, {"k=v"});
  }
  z.ptr();
  for (int i = 0; i < 10; i++) {
    z.host("h" + std::to_string(i) + ".site.test", "198.19.0.1", "2001:db8::1");
  }
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.peers.size() == size_t(n); }, 120000))
      << h.peers.size() << log_capture::dump();

  // c-ares repeats a query that timed out byte for byte (a loaded machine's loopback can be
  // that slow): a repeat is the same query, not one more.
  std::vector<responder::Seen> seen;
  std::set<std::tuple<uint16_t, std::string, uint16_t, bool>> distinct;
  for (const auto &s : h.r.seen()) {
    if (distinct.emplace(s.id, s.qname, s.qtype, s.tcp).second) {
      seen.push_back(s);
    }
  }
  bool ptr_tcp = false, ptr_udp = false;
  std::set<uint16_t> ports, ids;
  for (const auto &s : seen) {
    if (s.qtype == kTypePtr) {
      (s.tcp ? ptr_tcp : ptr_udp) = true;
    }
    if (!s.tcp) {
      ports.insert(s.port);
    }
    ids.insert(s.id);
  }
  EXPECT_TRUE(ptr_udp && ptr_tcp);  // truncated over UDP, then over TCP
  EXPECT_EQ(seen.size(), 1u + 1u + 2u * n + 20u);
  // A fresh socket per query, its port drawn by the kernel: a few draws may meet by chance.
  size_t udp = 0;
  for (const auto &s : seen) {
    udp += !s.tcp;
  }
  EXPECT_GE(ports.size(), udp * 95 / 100) << udp;
  EXPECT_GT(ids.size(), seen.size() * 9 / 10);
  EXPECT_EQ(unicast_browse_queries(h.b) + 1, seen.size());  // the truncated PTR, twice
}

TEST(UnicastBrowse, FreedInsideItsCallbackCallsNoMore) {
  Harness h;
  Zone z{h.r, 60, {"cam-1", "cam-2", "cam-3"}};
  z.ptr();
  for (const char *l : {"cam-1", "cam-2", "cam-3"}) {
    z.instance(l, "h.site.test", 80, {"a=1"});
  }
  z.host("h.site.test", "198.19.0.1", nullptr);
  h.on_event = [&](char) {
    if (h.b) {
      h.stop();
    }
  };
  h.start();
  ASSERT_TRUE(h.run_until([&] { return !h.events.empty(); }));
  h.run_for(200);
  EXPECT_EQ(h.events.size(), 1u);  // all three become ready in the same answer
}

TEST(UnicastBrowse, FreedFromAnotherThreadWhileTheLoopRuns) {
  Responder r;
  Zone z{r, 0, {"cam-1"}};
  z.ptr();
  z.instance("cam-1", "h.site.test", 80, {"a=1"});
  z.host("h.site.test", "198.19.0.1", nullptr);
  GMainContext *ctx = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(ctx, FALSE);
  std::thread loop_thread([&] { g_main_loop_run(loop); });

  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    int events = 0;
    UnicastBrowse *b = nullptr;
  } s;
  // Created on the loop's thread, as the library's own loop threads will. Handed over under a
  // mutex of its own: ThreadSanitizer cannot see the hand-over inside GLib.
  static std::mutex handover;
  struct Make {
    Shared *s;
    BrowseConfig cfg;
  } make;
  {
    std::lock_guard<std::mutex> lock(handover);
    make.s = &s;
    make.cfg.type = "_kelo-video._tcp";
    make.cfg.domain = "site.test";
    make.cfg.servers = {r.server()};
    make.cfg.context = ctx;
    make.cfg.min_refresh_ms = 20;
  }
  g_main_context_invoke(
      ctx,
      [](gpointer p) {
        BrowseConfig cfg;
        Shared *shared;
        {
          std::lock_guard<std::mutex> lock(handover);
          auto *m = static_cast<Make *>(p);
          cfg = m->cfg;
          shared = m->s;
        }
        BrowseCallbacks cb;
        cb.added = cb.changed = cb.removed = [](const PeerView &, void *u) {
          auto *s = static_cast<Shared *>(u);
          std::lock_guard<std::mutex> lock(s->mutex);
          s->events++;
          s->cond.notify_all();
        };
        cb.user = shared;
        std::string error;
        UnicastBrowse *b = unicast_browse_new(cfg, cb, &error);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->b = b;
        shared->cond.notify_all();
        return G_SOURCE_REMOVE;
      },
      &make);
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    ASSERT_TRUE(s.cond.wait_for(lock, std::chrono::seconds(5), [&] { return s.events > 0; }));
  }
  // Keep the zone changing so that callbacks would keep coming.
  for (int i = 0; i < 5; i++) {
    z.instance("cam-1", "h.site.test", static_cast<uint16_t>(1000 + i), {"a=1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  UnicastBrowse *b;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    b = s.b;
  }
  unicast_browse_free(b);
  int after;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    after = s.events;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.events, after);
  }
  g_main_context_invoke(
      ctx,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop *>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  loop_thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
}

}  // namespace
