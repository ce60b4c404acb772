// SPDX-License-Identifier: MIT
// The engine driven without sockets: packets in, packets out, on a clock of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using namespace mdns_test;

TEST_F(Engine, BrowseResolvesFromOneResponseAndBacksOff) {
  DNSServiceRef b = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  run_until(0);
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].questions.size(), 1u);
  EXPECT_TRUE(first[0].questions[0].unicast);  // QU first
  EXPECT_EQ(first[0].questions[0].type, dnswire::kPtr);

  respond({ptr(kType, kCam)}, {srv("cam-a._kelo-video._tcp.local", "peer0.local", 8080),
                               txt("cam-a._kelo-video._tcp.local", "\x03k=v"),
                               a("peer0.local", "198.18.1.1"), a("peer0.local", "169.254.7.7")});
  drain(b);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].flags, kDNSServiceFlagsAdd);
  EXPECT_EQ((std::vector<std::string>{g_events[0].name, g_events[0].type}),
            (std::vector<std::string>{"cam-a", "_kelo-video._tcp."}));

  // Resolve and address queries are answered from the additional records, without asking.
  g_events.clear();
  DNSServiceRef r = add(RefKind::resolve, kCam, reinterpret_cast<void *>(on_resolve));
  DNSServiceRef ad = add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
  drain(r);
  drain(ad);
  ASSERT_EQ(g_events.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{g_events[0].name, g_events[0].type, g_events[0].txt}),
            (std::vector<std::string>{"cam-a._kelo-video._tcp.local.", "peer0.local.", "\x03k=v"}));
  EXPECT_EQ(g_events[0].port, 8080);
  // Both addresses of one packet come as one batch.
  EXPECT_EQ(std::set<std::string>({g_events[1].address, g_events[2].address}),
            std::set<std::string>({"198.18.1.1", "169.254.7.7"}));
  EXPECT_EQ(g_events[1].flags, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
  EXPECT_EQ(g_events[2].flags, kDNSServiceFlagsAdd);
  EXPECT_EQ(g_events[2].ttl, 120u);
  run_until(0);
  EXPECT_TRUE(sent().empty());

  // Continuous querying: 1 s, then 2 s later, QM, with the PTR as a known answer.
  std::vector<int64_t> times;
  for (int64_t t = 1; t <= 8000; t += 50) {
    run_until(t);
    for (const auto &m : sent()) {
      times.push_back(t);
      ASSERT_EQ(m.questions.size(), 1u);
      EXPECT_FALSE(m.questions[0].unicast);
      ASSERT_EQ(m.answers.size(), 1u);
      EXPECT_EQ(m.answers[0].target, kCam);
      EXPECT_GT(m.answers[0].ttl, 4000u);
    }
  }
  EXPECT_EQ(times, (std::vector<int64_t>{1001, 3001, 7001}));
}

// An interface that appears is asked every running question at once, for multicast answers,
// which every mDNS process of the host hears; the back-off starts over.
TEST_F(Engine, NewInterfaceIsAskedAtOnceForMulticastAnswers) {
  add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  run_until(4000);
  sent();
  Interface eth0{kIf, "eth0", {}}, eth1{kIf + 1, "eth1", {}};
  Prefix p;
  p.length = 15;
  inet_pton(AF_INET, "198.18.0.1", p.addr);
  eth0.prefixes.push_back(p);
  p.length = 17;
  inet_pton(AF_INET, "198.19.0.1", p.addr);
  eth1.prefixes.push_back(p);
  {
    std::lock_guard lock(core_mutex());
    core_set_interfaces({eth0, eth1}, 4100);
  }
  g_sent.clear();  // the host's probes and announcements on eth1
  run_until(4100);
  std::vector<std::pair<uint32_t, bool>> asked;
  std::vector<Packet> packets = std::exchange(g_sent, {});
  for (const Packet &packet : packets) {
    const dnswire::Message m = parsed(packet);
    if (!m.response() && !m.questions.empty() && m.questions[0].type == dnswire::kPtr)
      asked.emplace_back(packet.interface, m.questions[0].unicast);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, bool>>{{kIf, false}, {kIf + 1, false}}));
  run_until(5100);
  EXPECT_EQ(sent().size(), 2u) << "a second later, on both";
}

TEST_F(Engine, AddressQueriesAskForTheFamiliesAsked) {
  add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address),
      kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6);
  add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));  // IPv4 only
  run_until(0);
  std::multiset<uint16_t> asked;
  for (const auto &m : sent())
    for (const auto &q : m.questions) asked.insert(q.type);
  EXPECT_EQ(asked, (std::multiset<uint16_t>{dnswire::kA, dnswire::kAaaa}));
  Record aaaa = a("peer0.local", "198.18.1.1");
  aaaa.type = dnswire::kAaaa;
  aaaa.data.resize(16);
  inet_pton(AF_INET6, "fe80::1", aaaa.data.data());
  respond({a("peer0.local", "198.18.1.1"), aaaa});
  for (DNSServiceRef r : refs_) drain(r);
  std::multiset<std::string> got;
  for (const Event &e : g_events) got.insert(e.address);
  EXPECT_EQ(got, (std::multiset<std::string>{"198.18.1.1", "198.18.1.1", "fe80::1"}));
}

TEST_F(Engine, GoodbyeRemovesAfterASecondAndShortTtlsRefresh) {
  DNSServiceRef b = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  run_until(0);
  respond({ptr(kType, kCam), ptr(kType, {"cam-b", "_kelo-video", "_tcp", "local"}, 10)});
  respond({ptr(kType, kCam, 0)});
  drain(b);
  ASSERT_EQ(g_events.size(), 2u);
  g_events.clear();
  sent();
  run_until(999);
  drain(b);
  EXPECT_TRUE(g_events.empty());
  run_until(1000);
  drain(b);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ((std::pair(g_events[0].flags, g_events[0].name)),
            (std::pair(0u, std::string("cam-a"))));

  // cam-b's 10 s TTL: asked again from 80 % on (its record no longer a known answer), and
  // gone at 10 s when nobody answers.
  g_events.clear();
  bool refreshed = false;
  for (int64_t t = 1000; t <= 9999; t += 10) {
    run_until(t);
    for (const auto &m : sent()) {
      if (t >= 8000 && t < 8300 && m.answers.empty())
        refreshed = true;
    }
  }
  EXPECT_TRUE(refreshed);
  drain(b);
  EXPECT_TRUE(g_events.empty());
  run_until(10000);
  drain(b);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].name, "cam-b");
}

TEST_F(Engine, CacheFlushReplacesWhatTheOwnerNoLongerAsserts) {
  DNSServiceRef ad = add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
  respond({a("peer0.local", "198.18.1.1")});
  run_until(2000);
  // The host moved: its new address comes with the flush bit, the old one goes a second later.
  respond({a("peer0.local", "198.18.1.9")});
  drain(ad);
  ASSERT_EQ(g_events.size(), 2u);
  run_until(2999);
  drain(ad);
  EXPECT_EQ(g_events.size(), 2u);
  run_until(3000);
  drain(ad);
  ASSERT_EQ(g_events.size(), 3u);
  EXPECT_EQ((std::pair(g_events[2].flags, g_events[2].address)),
            (std::pair(0u, std::string("198.18.1.1"))));
}

// An address query lives as long as its ref: every address the host gains, loses or swaps
// for another is an Add or a Remove, in whatever section of a response it comes.
TEST_F(Engine, AnOpenAddressQueryFollowsTheHost) {
  auto aaaa = [](const char *addr, uint32_t ttl = 120) {
    Record r = a("peer0.local", "0.0.0.0", ttl);
    r.type = dnswire::kAaaa;
    r.data.resize(16);
    inet_pton(AF_INET6, addr, r.data.data());
    return r;
  };
  auto shared = [](Record r) {
    r.cache_flush = false;
    return r;
  };
  DNSServiceRef ad = add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address),
                         kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6);
  const Record other = ptr(kType, kCam);
  const struct {
    int64_t at;
    std::vector<Record> answers, additionals;
    std::vector<std::string> events;  // "+addr" added, "-addr" removed, by then
  } steps[] = {
      {0, {a("peer0.local", "198.18.1.1")}, {}, {"+198.18.1.1"}},
      {100, {other}, {aaaa("2001:db8::1")}, {"+2001:db8::1"}},
      {500, {a("peer0.local", "198.18.1.1")}, {}, {}},  // the same again is no news
      // Moved: the new address at once, the old one flushed a second later.
      {2000, {a("peer0.local", "198.18.1.9")}, {}, {"+198.18.1.9"}},
      {2999, {}, {}, {}},
      {3000, {}, {}, {"-198.18.1.1"}},
      // A second address beside the first, then its goodbye: gone a second later.
      {4000, {shared(a("peer0.local", "198.18.1.5"))}, {}, {"+198.18.1.5"}},
      {5000, {a("peer0.local", "198.18.1.5", 0)}, {}, {}},
      {6000, {}, {}, {"-198.18.1.5"}},
      {7000, {other}, {aaaa("2001:db8::1", 0)}, {}},
      {8000, {}, {}, {"-2001:db8::1"}},
  };
  for (const auto &step : steps) {
    run_until(step.at);
    if (!step.answers.empty())
      respond(step.answers, step.additionals);
    g_events.clear();
    drain(ad);
    std::vector<std::string> got;
    for (const Event &e : g_events)
      got.push_back(((e.flags & kDNSServiceFlagsAdd) ? "+" : "-") + e.address);
    EXPECT_EQ(got, step.events) << step.at;
  }
  // Still open: the address is asked for again at 80 % of its TTL, and an answer keeps it.
  sent();
  run_until(2000 + 96000 + 3000);
  size_t asked = 0;
  for (const auto &m : sent()) {
    for (const auto &q : m.questions) asked += q.type == dnswire::kA;
  }
  EXPECT_GE(asked, 1u);
  respond({a("peer0.local", "198.18.1.9")});
  run_until(130000);
  g_events.clear();
  drain(ad);
  EXPECT_TRUE(g_events.empty());
}

TEST_F(Engine, OpenResolveAnswersAgainWithTheNewRecordsAtOnce) {
  const char *instance = "cam-a._kelo-video._tcp.local";
  DNSServiceRef r = add(RefKind::resolve, kCam, reinterpret_cast<void *>(on_resolve));
  respond({srv(instance, "peer0.local", 8080), txt(instance, "\x03v=1")});
  drain(r);
  ASSERT_EQ(g_events.size(), 1u);
  // Each new record comes with the flush bit; the one it replaces stays for a second more, and
  // the answer is the new one, not whichever the cache finds first. Both in one packet are
  // one batch; the same records again are no news.
  const struct {
    uint16_t port;
    const char *txt;
    size_t replies;
  } steps[] = {{8080, "\x03v=2", 1}, {8080, "\x03v=3", 1}, {8080, "\x03v=4", 1},
               {8080, "\x03v=5", 1}, {8081, "\x03v=5", 1}, {8082, "\x03v=5", 1},
               {8083, "\x03v=6", 2}, {8083, "\x03v=6", 0}};
  for (const auto &step : steps) {
    SCOPED_TRACE(std::to_string(step.port) + " " + step.txt);
    run_until(now_ + 2000);
    g_events.clear();
    respond({srv(instance, "peer0.local", step.port), txt(instance, step.txt)});
    drain(r);
    ASSERT_EQ(g_events.size(), step.replies);
    if (step.replies == 0)
      continue;
    EXPECT_EQ(g_events.back().port, step.port);
    EXPECT_EQ(g_events.back().txt, step.txt);
    EXPECT_EQ(g_events.back().flags & kDNSServiceFlagsMoreComing, 0u);
    if (step.replies == 2) {
      EXPECT_EQ(g_events.front().flags & kDNSServiceFlagsMoreComing, kDNSServiceFlagsMoreComing);
    }
  }
  g_events.clear();
  run_until(now_ + 2000);  // the old records flushed
  drain(r);
  EXPECT_TRUE(g_events.empty());
  // Changes faster than the flush: several records of the set at once, the newest counts.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    run_until(now_ + 300);
    const std::string data = "\x04n=" + std::to_string(10 + i);
    respond({txt(instance, data)});
    drain(r);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().txt, data);
  }
}

// RFC 6762 §11: what came to the group is from the link whatever its source; a unicast
// response only from our subnets or one hop away. §6: responses come from port 5353.
TEST_F(Engine, ResponsesFromTheLinkAndPort5353AreHeard) {
  auto from = [](const char *addr, uint16_t port, int ttl, bool multicast) {
    Source s = peer(addr, port, ttl);
    s.multicast = multicast;
    return s;
  };
  const struct {
    const char *what;
    Source from;
    bool heard;
  } cases[] = {
      {"multicast, in the subnet", from("198.19.255.1", 5353, 64, true), true},
      {"multicast, another subnet, TTL 1", from("10.1.1.1", 5353, 1, true), true},
      {"multicast, another subnet, TTL 63", from("10.1.1.1", 5353, 63, true), true},
      {"unicast, in the subnet", from("198.19.255.1", 5353, 64, false), true},
      {"unicast, off-link, TTL 255", from("10.1.1.1", 5353, 255, false), true},
      {"unicast, off-link, routed", from("10.1.1.1", 5353, 63, false), false},
      {"unicast, off-link, TTL 1", from("10.1.1.1", 5353, 1, false), false},
      {"multicast, wrong source port", from("198.18.1.1", 40000, 255, true), false},
  };
  DNSServiceRef b = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  int n = 0;
  for (const auto &c : cases) {
    g_events.clear();
    const std::string label = "cam-" + std::to_string(n++);
    respond({ptr(kType, {label, "_kelo-video", "_tcp", "local"})}, {}, c.from);
    drain(b);
    EXPECT_EQ(g_events.size(), c.heard ? 1u : 0u) << c.what;
  }
}

// Queries carry known answers in packets of the interface's MTU, TC on each but the last.
TEST_F(Engine, KnownAnswersThatDoNotFitFollowWithTruncation) {
  for (unsigned mtu : {1500u, 9000u}) {
    SCOPED_TRACE(mtu);
    {
      std::lock_guard lock(core_mutex());
      core_reset();
      Interface itf{kIf, "eth0", {}, mtu};
      Prefix p;
      inet_pton(AF_INET, "198.18.0.1", p.addr);
      p.length = 15;
      itf.prefixes.push_back(p);
      core_set_interfaces({itf}, now_);
    }
    DNSServiceRef b = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
    run_until(now_);
    std::vector<Record> many;
    for (int i = 0; i < 120; ++i)
      many.push_back(ptr(kType, {"camera-with-a-long-name-" + std::to_string(i), "_kelo-video",
                                 "_tcp", "local"}));
    for (size_t i = 0; i < many.size(); i += 30)
      respond(std::vector<Record>(many.begin() + i, many.begin() + i + 30));
    sent();
    run_until(now_ + 1000);
    for (const Packet &p : g_sent) EXPECT_LE(p.data.size(), mtu - 20 - 8);
    auto packets = sent();
    ASSERT_FALSE(packets.empty());
    // 120 PTRs are some 5 KB: several packets on Ethernet, one on a jumbo-frame link.
    EXPECT_EQ(packets.size() > 1, mtu == 1500);
    size_t known = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ((packets[i].flags & dnswire::kFlagTruncated) != 0, i + 1 < packets.size()) << i;
      EXPECT_EQ(packets[i].questions.size(), i == 0 ? 1u : 0u) << i;
      known += packets[i].answers.size();
    }
    EXPECT_EQ(known, many.size());
    remove(b);
  }
}

TEST_F(Engine, CacheStaysWithinItsCap) {
  add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
  for (size_t i = 0; i < kCacheCap / 20 + 10; ++i) {
    std::vector<Record> batch;
    for (int j = 0; j < 20; ++j)
      batch.push_back(
          ptr(kType, {"c" + std::to_string(i * 20 + j), "_kelo-video", "_tcp", "local"}));
    respond(batch);
  }
  std::lock_guard lock(core_mutex());
  EXPECT_EQ(core_stats().cached, kCacheCap);
  EXPECT_EQ(core_stats().dropped, 200u);
}

// A full cache still takes a record that replaces one with the flush bit, one for one: a
// flood that fills the cache does not cost a host that moves its address, and a burst of new
// records of the name gets no further.
TEST_F(Engine, AFullCacheStillTakesAFlushedRecordsReplacement) {
  DNSServiceRef ad = add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
  respond({a("peer0.local", "198.18.1.1")});
  for (size_t i = 0; i < kCacheCap / 20; ++i) {
    std::vector<Record> batch;
    for (int j = 0; j < 20; ++j)
      batch.push_back(
          ptr(kType, {"c" + std::to_string(i * 20 + j), "_kelo-video", "_tcp", "local"}));
    respond(batch);
  }
  auto cached = [&]() {
    std::lock_guard lock(core_mutex());
    return core_stats().cached;
  };
  ASSERT_EQ(cached(), kCacheCap);
  drain(ad);
  g_events.clear();
  run_until(2000);
  respond({a("peer0.local", "198.18.1.9"), a("peer0.local", "198.18.1.10")});
  drain(ad);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].address, "198.18.1.9");
  EXPECT_EQ(cached(), kCacheCap + 1);
  run_until(3000);
  drain(ad);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ((std::pair(g_events[1].flags, g_events[1].address)),
            (std::pair(0u, std::string("198.18.1.1"))));
  EXPECT_EQ(cached(), kCacheCap);
}

// The library asks for addresses one batch at a time, again at 80 % of the TTL it was told.
TEST_F(Engine, OneShotAddressQueriesHearTheTtlLeftAndRefreshOldRecords) {
  auto ask = [&]() {
    g_events.clear();
    DNSServiceRef r = add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
    drain(r);
    remove(r);
    std::vector<uint32_t> ttls;
    for (const Event &e : g_events) ttls.push_back(e.ttl);
    return ttls;
  };
  auto questions = [&]() {
    size_t n = 0;
    for (const auto &m : sent()) n += m.questions.size();
    return n;
  };
  DNSServiceRef first =
      add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
  run_until(0);
  respond({a("peer0.local", "198.18.1.1", 10)});
  drain(first);
  remove(first);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].ttl, 10u);
  sent();

  const struct {
    int64_t at;
    std::vector<uint32_t> ttls;
    size_t questions;  // sent at once, not at the next timer
  } steps[] = {
      {5000, {5}, 0},  // fresh: from the cache, with what it has left
      {7600, {3}, 1},  // a quarter left, and the 80 % point passes with no question open: ask
      {8500, {2}, 0},  // asked less than a second ago
      {8700, {2}, 1},
  };
  for (const auto &step : steps) {
    run_until(step.at);
    EXPECT_EQ(questions(), 0u) << step.at;  // no timer asks with no question open
    EXPECT_EQ(ask(), step.ttls) << step.at;
    EXPECT_EQ(questions(), step.questions) << step.at;
  }
  // The owner answers the refresh: whole again. Unanswered, the record is gone at its end,
  // and a ref after that waits for the LAN.
  respond({a("peer0.local", "198.18.1.1", 10)});
  EXPECT_EQ(ask(), std::vector<uint32_t>{10});
  run_until(19200);
  g_events.clear();
  DNSServiceRef late =
      add(RefKind::address, N("peer0.local"), reinterpret_cast<void *>(on_address));
  drain(late);
  EXPECT_TRUE(g_events.empty());
  run_until(19200);
  EXPECT_EQ(questions(), 1u);
}

TEST_F(Responder, ProbesThreeTimesThenAnnouncesTwice) {
  DNSServiceRef r = registered();
  std::vector<std::pair<int64_t, std::string>> log;
  for (int64_t t = 0; t <= 3000; ++t) {
    run_until(t);
    for (const auto &m : sent()) {
      if (!m.questions.empty() && dnswire::name_equal(m.questions[0].name, kMydev)) {
        EXPECT_EQ(m.questions[0].type, dnswire::kAny);
        EXPECT_TRUE(m.questions[0].unicast);
        ASSERT_EQ(m.authorities.size(), 2u);  // the proposed SRV and TXT
        log.emplace_back(t, "probe");
      } else if (m.response() &&
                 std::any_of(m.answers.begin(), m.answers.end(), [](const Record &x) {
                   return x.type == dnswire::kSrv && x.cache_flush && x.port == 80;
                 })) {
        log.emplace_back(t, "announce");
      }
    }
  }
  ASSERT_EQ(log.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].second, "probe");
  EXPECT_EQ(log[1].first - log[0].first, 250);
  EXPECT_EQ(log[2].first - log[1].first, 250);
  EXPECT_EQ(log[3].second, "announce");
  // 250 ms after the last probe, or once the host name is ours if that comes later.
  EXPECT_GE(log[3].first - log[2].first, 250);
  EXPECT_GE(log[4].first - log[3].first, 1000);
  drain(r);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{g_events[0].name, g_events[0].type}),
            (std::vector<std::string>{"mydev", "_kelo-video._tcp."}));
  EXPECT_EQ(g_events[0].error, kDNSServiceErr_NoError);

  // Deregistering says goodbye at once.
  remove(r);
  auto bye = sent();
  ASSERT_EQ(bye.size(), 1u);
  ASSERT_FALSE(bye[0].answers.empty());
  for (const Record &x : bye[0].answers) EXPECT_EQ(x.ttl, 0u);
}

TEST_F(Responder, TxtUpdatedInPlaceIsAnnouncedAgain) {
  DNSServiceRef r = registered();
  run_until(5000);
  sent();
  {
    std::lock_guard lock(core_mutex());
    core_update_txt(r, std::string("\x07fw=4.3", 7), now_);
  }
  std::vector<int64_t> times;
  const int64_t start = now_;
  for (int64_t t = start; t <= start + 3000; t += 10) {
    run_until(t);
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) {
        if (x.type == dnswire::kTxt) {
          EXPECT_EQ(x.data, std::string("\x07fw=4.3", 7));
          EXPECT_TRUE(x.cache_flush);
          times.push_back(t);
        }
      }
    }
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 1000);
  drain(r);
  EXPECT_EQ(g_events.size(), 1u);  // the name stays confirmed: no second reply
}

TEST_F(Responder, SubtypesAreBrowsedAndAnswered) {
  const Name sub = {"_ptz", "_sub", "_kelo-video", "_tcp", "local"};
  DNSServiceRef reg =
      ref_new(RefKind::registration, reinterpret_cast<void *>(on_register), nullptr);
  reg->label = "mydev";
  reg->type = kType;
  reg->subtypes = {"_ptz"};
  reg->port = htons(80);
  DNSServiceRef b = ref_new(RefKind::browse, reinterpret_cast<void *>(on_browse), nullptr);
  b->name = sub;
  b->type = kType;
  {
    std::lock_guard lock(core_mutex());
    ASSERT_TRUE(core_add(reg, now_));
    ASSERT_TRUE(core_add(b, now_));
  }
  refs_.push_back(reg);
  refs_.push_back(b);
  run_until(5000);
  sent();
  query({sub, dnswire::kPtr});
  run_until(now_ + 120);
  auto m = sent();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].answers.size(), 1u);
  EXPECT_EQ(m[0].answers[0].target, kMydev);
  // Our own answer, heard back as a peer's would be, is an Add of the instance's name.
  respond({ptr(sub, {"cam-a", "_kelo-video", "_tcp", "local"})});
  g_events.clear();
  drain(b);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{g_events[0].name, g_events[0].type}),
            (std::vector<std::string>{"cam-a", "_kelo-video._tcp."}));
}

TEST_F(Responder, AnswersByTheRules) {
  registered();
  run_until(5000);
  sent();
  // Shared PTR on multicast: 20-120 ms later, with SRV, TXT and the host's A as additionals.
  query({kType, dnswire::kPtr});
  EXPECT_TRUE(sent().empty());
  run_until(now_ + 120);
  auto m = sent();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].answers.size(), 1u);
  std::vector<uint16_t> extra;
  for (const Record &x : m[0].additionals) extra.push_back(x.type);
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ(extra,
            (std::vector<uint16_t>{dnswire::kA, dnswire::kTxt, dnswire::kSrv, dnswire::kNsec}));
  // Asked again within the second: not repeated on multicast.
  query({kType, dnswire::kPtr});
  run_until(now_ + 200);
  EXPECT_TRUE(sent().empty());
  // The asker knows the answer: silence.
  run_until(now_ + 1000);
  query({kType, dnswire::kPtr}, {ptr(kType, kMydev, 3000)});
  run_until(now_ + 200);
  EXPECT_TRUE(sent().empty());
  // QU: unicast, at once.
  query({kType, dnswire::kPtr, dnswire::kClassIn, true});
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_FALSE(g_sent[0].multicast);
  sent();
  // Legacy unicast (source port not 5353): the id and question echoed, TTLs at most 10 s.
  dnswire::Writer w;
  w.set_id(0x4242);
  w.add_question({kMydev, dnswire::kSrv});
  receive(w, peer("198.18.1.1", 40000));
  auto legacy = sent();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].id, 0x4242);
  ASSERT_EQ(legacy[0].questions.size(), 1u);
  ASSERT_EQ(legacy[0].answers.size(), 1u);
  EXPECT_LE(legacy[0].answers[0].ttl, 10u);
  EXPECT_FALSE(legacy[0].answers[0].cache_flush);
  // A truncated query: its known answers may follow in another packet, so the answer waits
  // 400-500 ms, and what the next packet lists is not sent.
  run_until(now_ + 1000);
  dnswire::Writer tc;
  tc.set_flags(dnswire::kFlagTruncated);
  tc.add_question({kType, dnswire::kPtr});
  receive(tc);
  run_until(now_ + 300);
  dnswire::Writer rest;
  rest.add_answer(ptr(kType, kMydev, 4000));
  receive(rest);
  run_until(now_ + 400);
  EXPECT_TRUE(sent().empty());
  // An address type the host does not have: an NSEC says so.
  query({N("dev.local"), dnswire::kAaaa});
  auto neg = sent();
  ASSERT_EQ(neg.size(), 1u);
  ASSERT_EQ(neg[0].additionals.size(), 1u);
  EXPECT_EQ(neg[0].additionals[0].type, dnswire::kNsec);
  EXPECT_EQ(neg[0].additionals[0].types, (std::vector<uint16_t>{dnswire::kA}));
}

TEST_F(Responder, ConflictsRenameOrFail) {
  const struct {
    const char *what;
    DNSServiceFlags flags;
    int64_t when;  // of the other host's response: while probing, or once announced
    bool again;    // it claims the name again while we probe it once more
    DNSServiceErrorType error;
    const char *name;
  } cases[] = {
      {"probing", 0, 100, false, kDNSServiceErr_NoError, "mydev (2)"},
      // A name we hold is defended: it goes only to a claim made through a probe of ours.
      {"announced, claimed once", 0, 2000, false, kDNSServiceErr_NoError, "mydev"},
      {"announced, claimed again", 0, 2000, true, kDNSServiceErr_NoError, "mydev (2)"},
      {"probing, no rename", kDNSServiceFlagsNoAutoRename, 100, false, kDNSServiceErr_NameConflict,
       "mydev"},
      // Heard before we registered (a responder on this host answers our probes where we
      // cannot hear it): the cache settles it.
      {"cached", 0, -1, false, kDNSServiceErr_NoError, "mydev (2)"},
  };
  for (const auto &c : cases) {
    SetUp();
    now_ = 0;
    if (c.when < 0)
      respond({srv("mydev._kelo-video._tcp.local", "other.local", 9)});
    DNSServiceRef r = registered(c.flags);
    run_until(std::max<int64_t>(c.when, 0));
    if (c.when >= 0)
      respond({srv("mydev._kelo-video._tcp.local", "other.local", 9)});
    if (c.again) {
      run_until(now_ + 300);
      respond({srv("mydev._kelo-video._tcp.local", "other.local", 9)});
    }
    run_until(std::max<int64_t>(c.when, 0) + 3000);
    drain(r);
    ASSERT_FALSE(g_events.empty()) << c.what;
    EXPECT_EQ(g_events.back().error, c.error) << c.what;
    EXPECT_EQ(g_events.back().name, c.name) << c.what;
    remove(r);
  }
}

TEST_F(Responder, ATakenHostNameIsRenamedAndServicesPointAtTheNewOne) {
  registered();
  run_until(100);
  respond({a("dev.local", "198.18.7.7")});  // another host calls itself dev
  run_until(5000);
  bool announced = false;
  for (const auto &m : sent()) {
    for (const Record &r : m.answers) {
      if (r.type == dnswire::kSrv && r.ttl > 0) {
        EXPECT_EQ(r.target, N("dev-2.local"));
        announced = true;
      }
    }
  }
  EXPECT_TRUE(announced);
}

// Our host name taken after we announced it: our addresses under it and the SRV records that
// point at it say goodbye at once (without the flush bit, so that a late one cannot take the
// new records with it), and the services announce their new SRV once the new name is ours.
TEST_F(Responder, AHostRenameWithdrawsWhatPointedAtTheOldName) {
  registered();
  run_until(5000);
  respond({a("dev.local", "198.18.7.7")});
  run_until(now_ + 300);  // defended, and probed again: the other host answers the probe
  sent();
  respond({a("dev.local", "198.18.7.7")});
  std::vector<std::string> bye;
  for (const auto &m : sent()) {
    for (const Record &r : m.answers) {
      EXPECT_EQ(r.ttl, 0u);
      EXPECT_FALSE(r.cache_flush);
      bye.push_back(dnswire::name_text(r.name) + " " + std::to_string(r.type) + " " +
                    (r.type == dnswire::kSrv ? dnswire::name_text(r.target) : ""));
    }
  }
  std::sort(bye.begin(), bye.end());
  EXPECT_EQ(bye, (std::vector<std::string>{"dev.local. 1 ",
                                           "mydev._kelo-video._tcp.local. 33 "
                                           "dev.local."}));
  run_until(10000);
  std::vector<std::string> after;
  for (const auto &m : sent()) {
    for (const Record &r : m.answers) {
      if (r.type == dnswire::kSrv || r.ttl == 0)
        after.push_back(std::to_string(r.ttl) + " " + dnswire::name_text(r.target));
    }
  }
  // Announced twice, and nothing more withdrawn.
  EXPECT_EQ(after, (std::vector<std::string>{"120 dev-2.local.", "120 dev-2.local."}));
}

TEST_F(Responder, ServicesWaitForTheHostNameBeforeAnnouncing) {
  registered();
  run_until(100);
  // Another host probes for our host name with a greater address: ours waits a second.
  dnswire::Writer w;
  w.add_question({N("dev.local"), dnswire::kAny, dnswire::kClassIn, true});
  w.add_authority(a("dev.local", "198.18.255.255"));
  receive(w);
  run_until(5000);
  for (const auto &m : sent()) {
    const bool has_srv = std::any_of(m.answers.begin(), m.answers.end(),
                                     [](const Record &r) { return r.type == dnswire::kSrv; });
    if (!has_srv)
      continue;
    // The first announcement already carries the host's address: the host was first.
    EXPECT_TRUE(std::any_of(m.additionals.begin(), m.additionals.end(),
                            [](const Record &r) { return r.type == dnswire::kA; }));
    break;
  }
}

TEST_F(Responder, SimultaneousProbesYieldToTheGreaterRecord) {
  for (uint16_t their_port : {79, 81}) {
    SetUp();
    now_ = 0;
    DNSServiceRef r = registered();
    run_until(260);  // one or two probes out
    dnswire::Writer w;
    w.add_question({kMydev, dnswire::kAny, dnswire::kClassIn, true});
    // Sorted by type, the TXTs (equal) come first and the SRVs decide.
    w.add_authority(srv("mydev._kelo-video._tcp.local", "dev.local", their_port));
    w.add_authority(txt("mydev._kelo-video._tcp.local", std::string("\x0bproduct=Cam", 12)));
    receive(w);
    run_until(1100);
    drain(r);
    // A lower record loses to ours and we go on; a greater one makes us wait a second.
    EXPECT_EQ(g_events.size(), their_port < 80 ? 1u : 0u) << their_port;
    run_until(3000);
    drain(r);
    EXPECT_EQ(g_events.size(), 1u) << their_port;
    EXPECT_EQ(g_events.back().name, "mydev");
    remove(r);
  }
}

}  // namespace
