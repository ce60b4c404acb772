// SPDX-License-Identifier: MIT
// The responder's rules over time: when a QU question still gets a multicast answer, how fast
// it may probe under a storm of conflicts, what it does when the host's addresses change, its
// goodbyes, and the bound on what a ref queues for a caller that does not read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "log_capture.h"

namespace {

using namespace mdns_test;

constexpr uint32_t kIf2 = 3;

Prefix v4(const char *addr, unsigned length) {
  Prefix p;
  inet_pton(AF_INET, addr, p.addr);
  p.length = length;
  return p;
}

std::vector<uint8_t> v4_bytes(const char *addr) {
  std::vector<uint8_t> b(4);
  inet_pton(AF_INET, addr, b.data());
  return b;
}

bool is_address(const Record &r, const char *addr) {
  const std::vector<uint8_t> want = v4_bytes(addr);
  return r.type == dnswire::kA && r.data == std::string(want.begin(), want.end());
}

// The network layer's clock, which a slow send moves on, and the probes by when they left.
int64_t g_wire = 0;
int64_t g_stall = 0;                                   // how long the next packet takes to leave
std::map<std::string, std::vector<int64_t>> g_probes;  // by name
void send_on_wire(const Packet &p) {
  g_wire += std::exchange(g_stall, 0);
  const dnswire::Message m = parsed(p);
  if (!m.response() && !m.authorities.empty())
    g_probes[dnswire::name_text(m.questions[0].name)].push_back(g_wire);
}
int64_t wire_clock() {
  return g_wire;
}

class Rules : public Responder {
 protected:
  void set_interfaces(std::vector<Interface> interfaces) {
    std::lock_guard lock(core_mutex());
    core_set_interfaces(interfaces, now_);
  }
  // The packets sent since the last call, with where they went.
  std::vector<std::pair<Packet, dnswire::Message>> packets() {
    std::vector<std::pair<Packet, dnswire::Message>> out;
    for (const Packet &p : g_sent) out.emplace_back(p, parsed(p));
    g_sent.clear();
    return out;
  }
};

// RFC 6762 §5.4: QU gets a unicast answer only while the record has been multicast on the
// interface within a quarter of its TTL; otherwise everyone on the link hears it. A prober
// always gets its unicast answer.
TEST_F(Rules, QuGetsMulticastWhenTheRecordWasNotMulticastWithinAQuarterOfItsTtl) {
  const struct {
    const char *what;
    Name name;
    uint16_t type;
    int64_t after;  // ms after the announcements, which end within 3 s
    bool probe;     // the question comes with proposed records
    bool unicast, multicast;
  } cases[] = {
      {"SRV (TTL 120 s) 25 s after", kMydev, dnswire::kSrv, 25000, false, true, false},
      {"SRV (TTL 120 s) 31 s after", kMydev, dnswire::kSrv, 31000, false, false, true},
      {"host A (TTL 120 s) 31 s after", N("dev.local"), dnswire::kA, 31000, false, false, true},
      {"PTR (TTL 4500 s) 31 s after", kType, dnswire::kPtr, 31000, false, true, false},
      {"PTR (TTL 4500 s) 1200 s after", kType, dnswire::kPtr, 1200000, false, false, true},
      {"probe, 25 s after", kMydev, dnswire::kAny, 25000, true, true, false},
      {"probe, 31 s after", kMydev, dnswire::kAny, 31000, true, true, true},
  };
  for (const auto &c : cases) {
    SetUp();
    now_ = 0;
    registered();
    run_until(3000);
    g_sent.clear();
    run_until(now_ + c.after);
    dnswire::Writer w;
    w.add_question({c.name, c.type, dnswire::kClassIn, true});
    if (c.probe)
      w.add_authority(srv("mydev._kelo-video._tcp.local", "other.local", 9));
    receive(w);
    run_until(now_ + 120);  // a shared record's multicast answer waits 20-120 ms
    bool unicast = false, multicast = false;
    for (const auto &[p, m] : packets()) {
      ASSERT_FALSE(m.answers.empty()) << c.what;
      EXPECT_TRUE(c.type == dnswire::kAny || m.answers[0].type == c.type) << c.what;
      (p.multicast ? multicast : unicast) = true;
    }
    EXPECT_EQ(unicast, c.unicast) << c.what;
    EXPECT_EQ(multicast, c.multicast) << c.what;
    if (c.multicast && !c.probe) {
      // Multicast now, so the same question at once goes back to unicast.
      query({c.name, c.type, dnswire::kClassIn, true});
      auto again = packets();
      ASSERT_EQ(again.size(), 1u) << c.what;
      EXPECT_FALSE(again[0].first.multicast) << c.what;
    }
    remove(refs_.back());
  }
}

// §8.1: a peer that claims every name we try. The first fifteen conflicts rename at once;
// past fifteen within ten seconds, every further probe waits, five seconds and then twice as
// long each time up to a minute; and after 32 renames without a name of its own, the caller
// hears of the conflict instead of renaming for ever.
TEST_F(Rules, AConflictStormSlowsProbingMoreAndMoreAndEndsInAConflict) {
  DNSServiceRef r = registered();
  std::vector<int64_t> attempts;  // when each new name was first probed
  std::string last;
  for (int64_t t = 0; t <= 1200000; t += 10) {
    run_until(t);
    for (const auto &m : sent()) {
      if (m.questions.empty() || m.authorities.empty() || m.questions[0].name.size() != 4)
        continue;
      const std::string label = m.questions[0].name[0];
      if (label == last)
        continue;
      last = label;
      attempts.push_back(t);
      const std::string instance = label + "._kelo-video._tcp.local";
      respond({srv(instance.c_str(), "other.local", 9)});
    }
  }
  ASSERT_EQ(attempts.size(), 33u);  // the name and 32 renames
  for (size_t i = 1; i < 15; ++i) EXPECT_LT(attempts[i] - attempts[i - 1], 300) << i;
  const int64_t waits[] = {5000, 10000, 20000, 40000, 60000, 60000};
  for (size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_GE(attempts[15 + i] - attempts[14 + i], waits[i]) << i;
    EXPECT_LT(attempts[15 + i] - attempts[14 + i], waits[i] + 300) << i;
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    size_t in_window = 0;
    for (size_t j = i; j < attempts.size() && attempts[j] - attempts[i] < 10000; ++j) ++in_window;
    EXPECT_LE(in_window, 16u) << "from attempt " << i;
  }
  drain(r);
  ASSERT_EQ(g_events.size(), 1u);  // never confirmed: one conflict, at the end
  EXPECT_EQ(g_events[0].error, kDNSServiceErr_NameConflict);
  // Quiet again: a new name confirms at the usual pace.
  sent();
  DNSServiceRef other = add(RefKind::registration, {"calm", "_kelo-video", "_tcp", "local"},
                            reinterpret_cast<void *>(on_register));
  run_until(now_ + 3000);
  drain(other);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].name, "calm");
}

// §8: an interface whose addresses change is probed and announced again (the link may be
// another network now), a lost address gets its goodbye there, and the names stay answered
// meanwhile; on the other interfaces nothing happens.
TEST_F(Rules, ChangedAddressesAreProbedAndAnnouncedAgainOnTheirInterface) {
  const Interface first{kIf, "eth0", {v4("198.18.0.1", 15)}};
  const Interface second{kIf2, "eth1", {v4("198.19.128.1", 17)}};
  const struct {
    const char *what;
    std::vector<Interface> before, after;
    const char *goodbye;  // the address withdrawn, or nullptr
    uint32_t changed;     // the interface probed again
  } cases[] = {
      {"address replaced",
       {first, second},
       {{kIf, "eth0", {v4("198.18.0.7", 15)}}, second},
       "198.18.0.1",
       kIf},
      {"address added",
       {first, second},
       {{kIf, "eth0", {v4("198.18.0.1", 15), v4("198.18.0.8", 15)}}, second},
       nullptr,
       kIf},
      {"interface added", {first}, {first, second}, nullptr, kIf2},
  };
  for (const auto &c : cases) {
    SetUp();
    now_ = 0;
    set_interfaces(c.before);
    DNSServiceRef r = registered();
    run_until(5000);
    g_sent.clear();
    set_interfaces(c.after);

    auto out = packets();
    size_t goodbyes = 0;
    for (const auto &[p, m] : out) {
      for (const Record &x : m.answers) {
        EXPECT_EQ(x.ttl, 0u) << c.what;
        EXPECT_FALSE(x.cache_flush) << c.what << ": would flush our other addresses";
        EXPECT_TRUE(c.goodbye != nullptr && is_address(x, c.goodbye)) << c.what;
        ++goodbyes;
      }
    }
    EXPECT_EQ(goodbyes, c.goodbye ? 1u : 0u) << c.what;

    std::map<std::string, int> probes, announcements;  // by name
    const int64_t start = now_;
    for (int64_t t = start; t <= start + 4000; t += 10) {
      run_until(t);
      if (t == start + 260) {
        // Still answered while it is probed again: at once, by unicast (multicast lately).
        query({kMydev, dnswire::kSrv, dnswire::kClassIn, true});
        ASSERT_FALSE(g_sent.empty()) << c.what;
        EXPECT_FALSE(g_sent.back().multicast) << c.what;
        EXPECT_EQ(parsed(g_sent.back()).answers.size(), 1u) << c.what;
        g_sent.pop_back();
      }
      for (const auto &[p, m] : packets()) {
        EXPECT_TRUE(p.multicast) << c.what;
        EXPECT_EQ(p.interface, c.changed) << c.what;
        if (!m.authorities.empty()) {
          ++probes[dnswire::name_text(m.questions[0].name)];
          continue;
        }
        for (const Record &x : m.answers) {
          if (x.type == dnswire::kSrv || x.type == dnswire::kA)
            ++announcements[dnswire::name_text(x.name)];
        }
      }
    }
    EXPECT_EQ(probes["dev.local."], 3) << c.what;
    EXPECT_EQ(probes["mydev._kelo-video._tcp.local."], 3) << c.what;
    EXPECT_GE(announcements["dev.local."], 2) << c.what;
    EXPECT_EQ(announcements["mydev._kelo-video._tcp.local."], 2) << c.what;
    drain(r);
    EXPECT_EQ(g_events.size(), 1u) << c.what << ": confirming the name again is no news";
    remove(r);
  }
}

// With no address to probe from, a registration waits, unconfirmed and silent, and says so;
// the address that comes brings its probes and its confirmation.
TEST_F(Rules, ARegistrationWithoutAnAddressWaitsForOneBeforeItProbes) {
  for (const std::vector<Interface> &none :
       {std::vector<Interface>{}, std::vector<Interface>{{kIf, "eth0", {}}}}) {
    SetUp();
    now_ = 0;
    set_interfaces(none);
    log_capture::clear();
    DNSServiceRef r = registered();
    run_until(5000);
    EXPECT_TRUE(packets().empty());
    drain(r);
    EXPECT_TRUE(g_events.empty()) << "confirmed unchecked";
    EXPECT_TRUE(log_capture::contains_text("no address on the interfaces of mydev"));
    set_interfaces({{kIf, "eth0", {v4("198.18.0.1", 15)}}});
    run_until(now_ + 5000);
    size_t probes = 0;
    for (const auto &[p, m] : packets()) {
      if (!m.response() && !m.authorities.empty() &&
          dnswire::name_text(m.questions[0].name) == "mydev._kelo-video._tcp.local.")
        ++probes;
    }
    EXPECT_EQ(probes, 3u);
    drain(r);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].error, kDNSServiceErr_NoError);
    remove(r);
  }
}

// A TXT update while one interface probes again reaches every interface, not just that one.
TEST_F(Rules, ATxtUpdateDuringAReprobeIsAnnouncedEverywhere) {
  const Interface first{kIf, "eth0", {v4("198.18.0.1", 15)}};
  set_interfaces({first, {kIf2, "eth1", {v4("198.19.128.1", 17)}}});
  DNSServiceRef r = registered();
  run_until(5000);
  set_interfaces({first, {kIf2, "eth1", {v4("198.19.128.9", 17)}}});
  run_until(now_ + 300);
  {
    std::lock_guard lock(core_mutex());
    core_update_txt(r, std::string("\x07fw=4.3", 7), now_);
  }
  g_sent.clear();
  run_until(now_ + 4000);
  std::map<uint32_t, int> announced;  // by interface
  for (const auto &[p, m] : packets()) {
    for (const Record &x : m.answers) {
      if (x.type == dnswire::kTxt && x.data == std::string("\x07fw=4.3", 7))
        ++announced[p.interface];
    }
  }
  EXPECT_EQ(announced, (std::map<uint32_t, int>{{kIf, 2}, {kIf2, 2}}));
}

// What we send comes back to us (multicast loops back; a peer on this host shares our
// address): none of it may read as a conflict, neither at the first probe nor when the
// addresses change, nor the NSEC we send a process on this host that asks for an AAAA.
TEST_F(Rules, OurOwnPacketsHeardBackAreNoConflict) {
  size_t echoed = 0;
  auto run_echoing = [&](int64_t until) {
    for (int64_t t = now_; t <= until; t += 10) {
      run_until(t);
      while (echoed < g_sent.size()) {
        const std::vector<uint8_t> bytes = g_sent[echoed++].data;
        std::lock_guard lock(core_mutex());
        core_receive(bytes.data(), bytes.size(), peer("198.18.0.1"), now_);
      }
    }
  };
  DNSServiceRef r = registered();
  run_echoing(5000);
  set_interfaces({{kIf, "eth0", {v4("198.18.0.1", 15), v4("198.18.0.8", 15)}}});
  run_echoing(now_ + 300);
  query({N("dev.local"), dnswire::kAaaa}, {}, peer("198.18.0.1"));
  run_echoing(now_ + 5000);
  set_interfaces({{kIf, "eth0", {v4("198.18.0.1", 15)}}});
  run_echoing(now_ + 5000);
  std::set<std::string> probed;
  for (const Packet &p : g_sent) {
    const dnswire::Message m = parsed(p);
    if (!m.authorities.empty())
      probed.insert(dnswire::name_text(m.questions[0].name));
  }
  EXPECT_EQ(probed, (std::set<std::string>{"dev.local.", "mydev._kelo-video._tcp.local."}));
  drain(r);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].name, "mydev");
}

// RFC 6762 §8.1: a name's probes leave 250 ms apart, whether a send is held up, the cycle
// starts again or the timers fire late; probing still ends in the name confirmed.
TEST_F(Rules, ProbesOfANameLeaveAtLeast250MsApart) {
  const struct {
    const char *what;
    int64_t stall;         // how long the first probe takes to leave
    int64_t change_after;  // our addresses change this long after it left; -1: never
    int64_t late;          // how late every timer fires
  } cases[] = {
      {"a send held up", 40, -1, 0},
      {"addresses changed between probes", 0, 10, 0},
      {"late timers", 0, -1, 70},
  };
  for (const auto &c : cases) {
    SetUp();
    {
      std::lock_guard lock(core_mutex());
      core_set_sender(send_on_wire);
      core_set_clock(wire_clock);
    }
    g_wire = now_ = 0;
    g_stall = c.stall;
    g_probes.clear();
    DNSServiceRef r = registered();
    bool changed = false;
    for (int64_t t = 0; t <= 5000; ++t) {
      g_wire = now_ = std::max(g_wire, t);
      if (c.change_after >= 0 && !changed && !g_probes.empty() &&
          now_ >= g_probes.begin()->second[0] + c.change_after) {
        changed = true;
        set_interfaces({{kIf, "eth0", {v4("198.18.0.1", 15), v4("198.18.0.9", 15)}}});
      }
      std::lock_guard lock(core_mutex());
      if (core_next_deadline() <= now_ - c.late)
        core_tick(now_);
    }
    EXPECT_EQ(changed, c.change_after >= 0) << c.what;
    ASSERT_EQ(g_probes.size(), 2u) << c.what;  // the host name and the service
    for (const auto &[name, times] : g_probes) {
      EXPECT_GE(times.size(), 3u) << c.what << ": " << name;
      for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 250) << c.what << ": " << name << " probe " << i;
    }
    drain(r);
    ASSERT_EQ(g_events.size(), 1u) << c.what;
    EXPECT_EQ(g_events[0].error, kDNSServiceErr_NoError) << c.what;
    remove(r);
  }
}

TEST_F(Rules, GoodbyeAtExitIsTheLastWord) {
  DNSServiceRef r = registered();
  run_until(5000);
  sent();
  query({kType, dnswire::kPtr});  // its shared answer waits 20-120 ms
  {
    std::lock_guard lock(core_mutex());
    core_goodbye_all();
  }
  auto bye = sent();
  ASSERT_EQ(bye.size(), 1u);
  std::multiset<uint16_t> types;
  for (const Record &x : bye[0].answers) {
    EXPECT_EQ(x.ttl, 0u);
    types.insert(x.type);
  }
  // SRV, TXT, the instance PTR, the service type's PTR and the host's address.
  EXPECT_EQ(types, (std::multiset<uint16_t>{dnswire::kA, dnswire::kPtr, dnswire::kPtr,
                                            dnswire::kTxt, dnswire::kSrv}));
  // Nothing after it: not the waiting answer, not an answer to a new question, and not a
  // second goodbye when the ref goes.
  query({kMydev, dnswire::kSrv, dnswire::kClassIn, true});
  run_until(now_ + 5000);
  remove(r);
  EXPECT_TRUE(sent().empty());
}

// RFC 6762 §7.4: a shared answer that waits its 20-120 ms is not sent when another responder
// multicasts the same record meanwhile, with no shorter a TTL; it counts as sent.
TEST_F(Rules, AnAnswerAnotherResponderMulticastFirstIsNotRepeated) {
  registered();
  run_until(5000);
  sent();
  const Name services = N("_services._dns-sd._udp.local");
  const Record ours = ptr(services, kType);  // every host with a _kelo-video service has it
  auto with_ttl = [](Record r, uint32_t ttl) {
    r.ttl = ttl;
    return r;
  };
  Source unicast = peer("198.18.1.7");
  unicast.multicast = false;
  const struct {
    const char *what;
    std::vector<Record> answers, additionals;
    Source from;
    bool sent;
  } cases[] = {
      {"the same record", {ours}, {}, peer("198.18.1.7"), false},
      {"a longer TTL", {with_ttl(ours, 9000)}, {}, peer("198.18.1.7"), false},
      {"a shorter TTL", {with_ttl(ours, 4499)}, {}, peer("198.18.1.7"), true},
      {"by unicast", {ours}, {}, unicast, true},
      {"another record", {ptr(services, N("_other._tcp.local"))}, {}, peer("198.18.1.7"), true},
      {"as an additional", {ptr(kType, kCam)}, {ours}, peer("198.18.1.7"), true},
  };
  for (const auto &c : cases) {
    run_until(now_ + 2000);
    query({services, dnswire::kPtr});
    run_until(now_ + 10);
    respond(c.answers, c.additionals, c.from);
    run_until(now_ + 200);
    size_t answered = 0;
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) answered += dnswire::name_equal(x.name, services);
    }
    EXPECT_EQ(answered, c.sent ? 1u : 0u) << c.what;
  }
  // Heard from another, it was sent: a QU question within a quarter of its TTL is answered by
  // unicast alone.
  run_until(now_ + 2000);
  query({services, dnswire::kPtr});
  run_until(now_ + 10);
  respond({ours}, {}, peer("198.18.1.7"));
  query({services, dnswire::kPtr, dnswire::kClassIn, true});
  run_until(now_ + 200);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_FALSE(g_sent[0].multicast);
}

// A withdrawal says goodbye twice, 250 ms apart, within the second peers leave for a rescue;
// the second leaves out what another responder asserts meanwhile, and what is ours again.
TEST_F(Rules, AWithdrawalSaysGoodbyeTwiceUnlessTheRecordsLiveOn) {
  const Name services = N("_services._dns-sd._udp.local");
  const std::vector<std::string> all = {
      "_kelo-video._tcp.local. 12", "_services._dns-sd._udp.local. 12",
      "mydev._kelo-video._tcp.local. 16", "mydev._kelo-video._tcp.local. 33"};
  auto goodbyes = [&]() {
    std::vector<std::string> out;
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) {
        if (x.ttl == 0)
          out.push_back(dnswire::name_text(x.name) + " " + std::to_string(x.type));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char *what;
    bool rescued, registered_again;
    std::vector<std::string> second;
  } cases[] = {
      {"nothing meanwhile", false, false, all},
      {"another host asserts the type",
       true,
       false,
       {all[0], all[2], all[3]}},  // every host with the type has that PTR
      {"registered again", false, true, {}},
  };
  for (const auto &c : cases) {
    DNSServiceRef r = registered();
    run_until(now_ + 5000);
    sent();
    remove(r);
    EXPECT_EQ(goodbyes(), all) << c.what;
    DNSServiceRef again = nullptr;
    if (c.rescued)
      respond({ptr(services, kType)}, {}, peer("198.18.1.7"));
    if (c.registered_again)
      again = registered();
    run_until(now_ + 249);
    EXPECT_EQ(goodbyes(), std::vector<std::string>{}) << c.what;
    run_until(now_ + 1);
    EXPECT_EQ(goodbyes(), c.second) << c.what;
    run_until(now_ + 5000);
    EXPECT_EQ(goodbyes(), std::vector<std::string>{}) << c.what;
    if (again != nullptr)
      remove(again);
    run_until(now_ + 1000);
    sent();
  }
  // At exit there is no time to wait: the second goodbye goes with the last word (which
  // withdraws the host's address too).
  DNSServiceRef last = registered();
  run_until(now_ + 5000);
  remove(last);
  sent();
  {
    std::lock_guard lock(core_mutex());
    core_goodbye_all();
  }
  std::vector<std::string> at_exit = all;
  at_exit.push_back("dev.local. 1");
  std::sort(at_exit.begin(), at_exit.end());
  EXPECT_EQ(goodbyes(), at_exit);
  run_until(now_ + 1000);
  EXPECT_EQ(goodbyes(), std::vector<std::string>{});
}

// RFC 6762 §10.1: a goodbye is the record as announced with TTL 0. With the flush bit, a
// receiver takes it for the whole rrset (§10.2) and drops what another responder still holds
// under the name a second later; so no goodbye carries it, whatever withdraws the records.
TEST_F(Rules, GoodbyesCarryNoFlushBit) {
  const struct {
    const char *what;
    std::function<void()> withdraw;
    size_t unique;  // SRV and TXT goodbyes expected
  } cases[] = {
      {"deregistered, both copies", [this] { remove(refs_.back()); }, 4},
      {"the process exits",
       [] {
         std::lock_guard lock(core_mutex());
         core_goodbye_all();
       },
       2},
      {"the host name is taken",
       [this] {
         respond({a("dev.local", "198.18.7.7")});
         run_until(now_ + 300);
         sent();  // the defence
         respond({a("dev.local", "198.18.7.7")});
       },
       1},  // the SRV that named the host
      {"an address is lost",
       [this] {
         set_interfaces({{kIf, "eth0", {v4("198.18.0.7", 15)}}});
       },
       0},
  };
  for (const auto &c : cases) {
    SetUp();
    now_ = 0;
    registered();
    run_until(5000);
    sent();
    c.withdraw();
    run_until(now_ + 1000);
    size_t goodbyes = 0, unique = 0;
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) {
        if (x.ttl != 0)
          continue;
        ++goodbyes;
        unique += x.type == dnswire::kSrv || x.type == dnswire::kTxt;
        EXPECT_FALSE(x.cache_flush)
            << c.what << ": " << dnswire::name_text(x.name) << " " << x.type;
      }
    }
    EXPECT_GT(goodbyes, 0u) << c.what;
    EXPECT_EQ(unique, c.unique) << c.what;
    if (!refs_.empty())
      remove(refs_.back());
  }
}

TEST_F(Rules, AServiceGoodbyeKeepsTheTypeWhileAnotherServiceHasIt) {
  DNSServiceRef one = registered();
  DNSServiceRef two = add(RefKind::registration, {"other", "_kelo-video", "_tcp", "local"},
                          reinterpret_cast<void *>(on_register));
  run_until(5000);
  sent();
  const Name services = N("_services._dns-sd._udp.local");
  auto withdrawn = [&]() {
    std::vector<std::string> out;
    for (const auto &m : sent()) {
      for (const Record &x : m.answers) {
        EXPECT_EQ(x.ttl, 0u);
        if (x.type == dnswire::kPtr)
          out.push_back(dnswire::name_text(x.name));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  remove(one);
  EXPECT_EQ(withdrawn(), (std::vector<std::string>{"_kelo-video._tcp.local."}));
  remove(two);
  EXPECT_EQ(withdrawn(),
            (std::vector<std::string>{"_kelo-video._tcp.local.", "_services._dns-sd._udp.local."}));
}

// A ref whose caller never reads: the queue folds to what the caller needs, and past that
// the oldest go, counted and logged; it never holds more than the cap.
TEST_F(Rules, RepliesOfACallerThatDoesNotReadAreBounded) {
  auto browse = [](size_t i, bool add) {
    Reply r;
    r.flags = add ? kDNSServiceFlagsAdd : 0;
    r.interface = kIf;
    r.name = "cam-" + std::to_string(i);
    r.type = "_kelo-video._tcp.";
    r.domain = "local.";
    return r;
  };
  auto address = [](size_t i, bool add) {
    Reply r;
    r.flags = add ? kDNSServiceFlagsAdd : 0;
    r.interface = kIf;
    auto *sin = reinterpret_cast<sockaddr_in *>(&r.address);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0xC6120000u + static_cast<uint32_t>(i % 4));
    r.name = std::to_string(i % 4);
    return r;
  };
  auto resolve = [](size_t i, bool) {
    Reply r;
    r.interface = kIf;
    r.name = "cam-a._kelo-video._tcp.local.";
    r.port = htons(static_cast<uint16_t>(i));
    return r;
  };
  const size_t n = kReplyCap * 2;
  const struct {
    const char *what;
    RefKind kind;
    Reply (*make)(size_t, bool);
    bool (*stays)(size_t);  // false: the thing is added and removed in one batch
    bool drops;
  } cases[] = {
      {"browse, two of three instances come and go", RefKind::browse, browse,
       [](size_t i) { return i % 3 == 0; }, false},
      {"browse, every instance stays", RefKind::browse, browse, [](size_t) { return true; }, true},
      {"address, four addresses come and go", RefKind::address, address,
       [](size_t) { return false; }, false},
      {"resolve, updates", RefKind::resolve, resolve, [](size_t) { return true; }, false},
  };
  for (const auto &c : cases) {
    log_capture::clear();
    DNSServiceRef ref = ref_new(c.kind, reinterpret_cast<void *>(on_browse), nullptr);
    size_t most = 0;
    std::set<std::string> truth;
    for (size_t i = 0; i < n; ++i) {
      std::deque<Reply> batch;
      batch.push_back(c.make(i, true));
      truth.insert(batch.back().name);
      if (!c.stays(i)) {
        batch.push_back(c.make(i, false));
        truth.erase(batch.back().name);
      }
      ref_push(ref, std::move(batch));
      most = std::max(most, ref->replies.size());
    }
    EXPECT_LE(most, kReplyCap) << c.what;
    EXPECT_EQ(ref->dropped > 0, c.drops) << c.what;
    EXPECT_EQ(log_capture::contains_text("does not read its replies"), c.drops) << c.what;

    // What the caller makes of the queue when it reads at last.
    std::set<std::string> view;
    for (const Reply &r : ref->replies) {
      if (c.kind == RefKind::resolve || (r.flags & kDNSServiceFlagsAdd))
        view.insert(r.name);
      else
        view.erase(r.name);
    }
    if (!c.drops) {
      EXPECT_EQ(view, truth) << c.what;
    } else {
      // The oldest went: what is left is the newest, in order, and every loss is counted.
      EXPECT_EQ(ref->replies.front().name, "cam-" + std::to_string(n - ref->replies.size()))
          << c.what;
      EXPECT_EQ(ref->dropped, n - ref->replies.size()) << c.what;
    }
    EXPECT_EQ(ref->replies.back().name, c.make(n - 1, true).name) << c.what;
    if (c.kind == RefKind::resolve) {
      EXPECT_EQ(ntohs(ref->replies.back().port), static_cast<uint16_t>(n - 1)) << c.what;
    }
    ref_destroy(ref);
  }
}

}  // namespace
