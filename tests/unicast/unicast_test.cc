// SPDX-License-Identifier: MIT
// The unicast engine against the loopback responder: what reaches callers, what goes on the
// wire, and what bad data and failing servers lead to.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "browse.h"
#include "domains.h"
#include "log_capture.h"
#include "multi.h"
#include "resolver.h"
#include "responder.h"
#include "wire.h"

namespace {

using namespace lanpeek::unicast;
using responder::Answer;
using responder::Responder;
using responder::Rr;

constexpr char kPtr[] = "_kelo-video._tcp.site.test";

std::string fq(const std::string &label) {
  return label + "." + kPtr;
}

std::string v4(const PeerView &p) {
  std::string out;
  for (const in_addr &a : p.ipv4) {
    char buf[INET_ADDRSTRLEN];
    out += (out.empty() ? "" : ",") + std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  return out;
}

std::string v6(const PeerView &p) {
  std::string out;
  for (const in6_addr &a : p.ipv6) {
    char buf[INET6_ADDRSTRLEN];
    out += (out.empty() ? "" : ",") + std::string(inet_ntop(AF_INET6, &a, buf, sizeof buf));
  }
  return out;
}

Answer nodata(uint32_t negative_ttl = 60) {
  Answer a;
  a.authority.push_back({"site.test", kTypeSoa, negative_ttl, responder::soa(negative_ttl)});
  return a;
}

// A zone on the responder: PTR set, instances and hosts, all with one TTL.
struct Zone {
  Responder &r;
  uint32_t ttl;
  std::vector<std::string> listed;  // instance labels, presentation form

  void ptr() {
    Answer a;
    for (const std::string &l : listed) {
      a.answer.push_back({kPtr, kTypePtr, ttl, responder::name(fq(l))});
    }
    r.set(kPtr, kTypePtr, a.answer.empty() ? nodata() : a);
  }
  // with_addresses: the SRV answer carries the host's addresses as additional records.
  void instance(const std::string &label, const std::string &host, uint16_t port,
                const std::vector<std::string> &txt, bool with_addresses = false,
                const std::vector<Rr> &extra = {}) {
    Answer s;
    s.answer.push_back({fq(label), kTypeSrv, ttl, responder::srv(port, host)});
    if (with_addresses) {
      s.additional = extra;
    }
    r.set(fq(label), kTypeSrv, s);
    Answer t;
    t.answer.push_back({fq(label), kTypeTxt, ttl, responder::txt(txt)});
    r.set(fq(label), kTypeTxt, t);
  }
  void host(const std::string &host, const char *a4, const char *a6, uint32_t negative_ttl = 60) {
    Answer a, b;
    if (a4) {
      a.answer.push_back({host, kTypeA, ttl, responder::a(a4)});
    }
    if (a6) {
      b.answer.push_back({host, kTypeAaaa, ttl, responder::aaaa(a6)});
    }
    r.set(host, kTypeA, a4 ? a : nodata(negative_ttl));
    r.set(host, kTypeAaaa, a6 ? b : nodata(negative_ttl));
  }
};

// One browse on a context that the test thread iterates.
struct Harness {
  Responder r;
  GMainContext *ctx = g_main_context_new();
  UnicastBrowse *b = nullptr;
  std::map<std::string, PeerView> peers;
  std::vector<std::pair<char, std::string>> events;
  std::function<void(char)> on_event;
  // Per try, of three. Generous, so that a loaded machine's slow loopback answers are not
  // retried (a retry is another query on the wire and, after three, an outage); a test whose
  // subject is a timeout sets a short one.
  unsigned query_timeout_ms = 2000;
  unsigned min_refresh_ms = 100;

  Harness() { log_capture::clear(); }
  ~Harness() {
    stop();
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
  }

  static void note(char kind, const PeerView &p, void *user) {
    auto *h = static_cast<Harness *>(user);
    h->events.emplace_back(kind, p.instance);
    if (kind == '-') {
      h->peers.erase(p.instance);
    } else {
      h->peers[p.instance] = p;
    }
    if (h->on_event) {
      h->on_event(kind);
    }
  }

  BrowseConfig config() {
    BrowseConfig c;
    c.type = "_kelo-video._tcp";
    c.domain = "site.test";
    c.servers = {r.server()};
    c.context = ctx;
    c.min_refresh_ms = min_refresh_ms;
    c.query_timeout_ms = query_timeout_ms;
    return c;
  }

  void start(const BrowseConfig &c) {
    BrowseCallbacks cb;
    cb.added = [](const PeerView &p, void *u) { note('+', p, u); };
    cb.changed = [](const PeerView &p, void *u) { note('~', p, u); };
    cb.removed = [](const PeerView &p, void *u) { note('-', p, u); };
    cb.user = this;
    std::string error;
    b = unicast_browse_new(c, cb, &error);
    ASSERT_NE(b, nullptr) << error;
  }
  void start() { start(config()); }
  void stop() {
    unicast_browse_free(b);
    b = nullptr;
  }

  // The deadline only bounds a failing test: a passing one returns as soon as done() holds.
  bool run_until(const std::function<bool()> &done, int timeout_ms = 30000) {
    gint64 end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done()) {
      if (g_get_monotonic_time() > end) {
        return false;
      }
      GSource *tick = g_timeout_source_new(10);
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }
  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }
  size_t count(char kind) {
    size_t n = 0;
    for (auto &e : events) {
      n += e.first == kind;
    }
    return n;
  }
};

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

TEST(UnicastDomains, BrowseDomainsOfTheSearchList) {
  Responder r;
  auto ptrs = [](const char *owner, std::vector<const char *> targets) {
    Answer a;
    for (const char *t : targets) {
      a.answer.push_back({owner, kTypePtr, 60, responder::name(t)});
    }
    return a;
  };
  r.set("b._dns-sd._udp.a.test", kTypePtr,
        ptrs("b._dns-sd._udp.a.test", {"site.a.test", "Far.Test", "site.a.test"}));
  r.set("lb._dns-sd._udp.a.test", kTypePtr, ptrs("lb._dns-sd._udp.a.test", {"a.test"}));
  r.set("b._dns-sd._udp.b.test", kTypePtr, ptrs("b._dns-sd._udp.b.test", {"far.test"}));
  Answer fail;
  fail.rcode = 2;
  r.set("lb._dns-sd._udp.b.test", kTypePtr, fail);

  char path[] = "/tmp/unicast-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "nameserver 127.0.0.1\nsearch a.test b.test c.test\n";

  GMainContext *ctx = g_main_context_new();
  DomainsConfig cfg;
  cfg.servers = {r.server()};
  cfg.resolv_conf = path;
  cfg.context = ctx;
  cfg.query_timeout_ms = 200;
  struct Result {
    bool done = false;
    DomainsFound found;
  } result;
  std::string error;
  DomainLookup *d = unicast_domains_new(
      cfg,
      [](const DomainsFound &f, void *u) {
        auto *res = static_cast<Result *>(u);
        res->done = true;
        res->found = f;
      },
      &result, &error);
  ASSERT_NE(d, nullptr) << error;
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!result.done && g_get_monotonic_time() < end) {
    g_main_context_iteration(ctx, FALSE);
    g_usleep(1000);
  }
  unicast_domains_free(d);
  unlink(path);
  ASSERT_TRUE(result.done);
  EXPECT_EQ(result.found.browse, (std::vector<std::string>{"site.a.test.", "Far.Test."}));
  EXPECT_EQ(result.found.legacy, (std::vector<std::string>{"a.test."}));
  EXPECT_TRUE(log_capture::contains_text("cannot look up lb._dns-sd._udp.b.test"));
  g_main_context_unref(ctx);
}

}  // namespace

namespace {

TEST(UnicastMulti, AnnouncedAndExplicitDomainsTogether) {
  Harness h;  // its responder and context; the browse is ours
  auto ptr = [](const std::string &owner, const std::string &target) {
    Answer a;
    a.answer.push_back({owner, kTypePtr, 60, responder::name(target)});
    return a;
  };
  h.r.set("b._dns-sd._udp.a.test", kTypePtr, ptr("b._dns-sd._udp.a.test", "site.a.test"));
  h.r.set("lb._dns-sd._udp.a.test", kTypePtr, ptr("lb._dns-sd._udp.a.test", "local"));
  struct Site {
    const char *domain, *label, *host;
  } sites[] = {{"site.a.test", "cam-1", "h1.site.a.test"}, {"x.test", "cam-2", "h2.x.test"}};
  for (const Site &s : sites) {
    std::string type = std::string("_kelo-video._tcp.") + s.domain;
    std::string inst = std::string(s.label) + "." + type;
    h.r.set(type, kTypePtr, ptr(type, inst));
    Answer srv, txt, a;
    srv.answer.push_back({inst, kTypeSrv, 60, responder::srv(80, s.host)});
    txt.answer.push_back({inst, kTypeTxt, 60, responder::txt({"a=1"})});
    a.answer.push_back({s.host, kTypeA, 60, responder::a("198.19.0.1")});
    h.r.set(inst, kTypeSrv, srv);
    h.r.set(inst, kTypeTxt, txt);
    h.r.set(s.host, kTypeA, a);
  }
  char path[] = "/tmp/unicast-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "nameserver 127.0.0.1\nsearch a.test\n";

  MultiConfig mc;
  mc.base = h.config();
  mc.base.resolv_conf = path;
  mc.domains = {"x.test", kAutoDomains, "X.Test."};
  mc.domains_refresh_ms = 200;
  BrowseCallbacks cb;
  cb.added = [](const PeerView &p, void *u) { Harness::note('+', p, u); };
  cb.user = &h;
  std::string error;
  UnicastMulti *m = unicast_multi_new(mc, cb, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_TRUE(h.run_until([&] { return h.peers.size() == 2; })) << log_capture::dump();
  EXPECT_EQ(h.peers["cam-1"].domain, "site.a.test.");
  EXPECT_EQ(h.peers["cam-2"].domain, "x.test.");
  // One browse a domain, whatever its spelling; "local" is left to multicast DNS.
  EXPECT_EQ(unicast_multi_domains(m), (std::vector<std::string>{"x.test.", "site.a.test."}));

  // A domain announced while running is browsed from the next lookup on.
  const std::string type = "_kelo-video._tcp.new.a.test", inst = "cam-3." + type;
  h.r.set(type, kTypePtr, ptr(type, inst));
  Answer srv;
  srv.answer.push_back({inst, kTypeSrv, 60, responder::srv(80, "h1.site.a.test")});
  h.r.set(inst, kTypeSrv, srv);
  Answer both = ptr("b._dns-sd._udp.a.test", "site.a.test");
  both.answer.push_back({"b._dns-sd._udp.a.test", kTypePtr, 60, responder::name("new.a.test")});
  h.r.set("b._dns-sd._udp.a.test", kTypePtr, both);
  EXPECT_TRUE(h.run_until([&] { return h.peers.size() == 3; })) << log_capture::dump();
  EXPECT_EQ(h.peers["cam-3"].domain, "new.a.test.");
  EXPECT_EQ(unicast_multi_domains(m).size(), 3u);
  unicast_multi_free(m);
  unlink(path);
}

}  // namespace
