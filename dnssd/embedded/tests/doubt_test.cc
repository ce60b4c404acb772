// SPDX-License-Identifier: MIT
// Why the cache lets a record go, as its refs hear it, and the records it doubts: a reconfirm
// its owner answers or not, and passive failure observation, on a scripted clock.

#include <lanpeek_dnssd_ext.h>

#include <map>

#include "core_internal.h"
#include "engine_fixture.h"

namespace mdns_test {
namespace {

const char *const kInstance = "cam-a._kelo-video._tcp.local.";
const char *const kHost = "cam-a.local.";

class Doubt : public Engine {
 public:
  using Engine::now_;
  using Engine::respond;

  // A camera in the cache (PTR, SRV, TXT, A), browsed and with its address asked for.
  void camera() {
    browse_ = add(RefKind::browse, kType, reinterpret_cast<void *>(on_browse));
    address_ = add(RefKind::address, N(kHost), reinterpret_cast<void *>(on_address));
    run_until(0);
    owner_answers();
    drain_all();
    g_events.clear();
    sent();
  }
  void owner_answers() {
    respond({ptr(kType, kCam)},
            {srv(kInstance, kHost, 554), txt(kInstance, "\x04v=10"), a(kHost, "198.18.1.1")});
  }
  void drain_all() {
    drain(browse_);
    drain(address_);
  }
  // The removals heard since the last call: name (instance or host) to reason.
  std::map<std::string, int> removals() {
    drain_all();
    std::map<std::string, int> out;
    for (const Event &e : g_events) {
      if (!(e.flags & kDNSServiceFlagsAdd))
        out[e.name] = e.removal;
    }
    g_events.clear();
    return out;
  }
  // Another host's multicast query for the A record of host.
  void query_a(const char *host, bool known_answer = false, uint16_t port = 5353) {
    dnswire::Writer w;
    ASSERT_TRUE(w.add_question({N(host), dnswire::kA, dnswire::kClassIn, false}));
    if (known_answer) {
      ASSERT_TRUE(w.add_answer(a(host, "198.18.1.1", 100)));
    }
    receive(w, peer("198.18.1.9", port));
  }
  // Whether any of the packets asks for (name, type).
  static bool asks(const std::vector<dnswire::Message> &packets, const char *name, uint16_t type) {
    bool found = false;
    for (const auto &m : packets) {
      for (const auto &q : m.questions)
        found |= q.type == type && dnswire::name_equal(q.name, N(name));
    }
    return found;
  }
  void reconfirm() {
    std::lock_guard lock(core_mutex());
    ASSERT_TRUE(core_reconfirm(0, N(kInstance), kType, now_));
  }

  DNSServiceRef browse_ = nullptr, address_ = nullptr;
};

TEST_F(Doubt, RemovalsSayWhy) {
  struct Case {
    const char *what;
    void (*cause)(Doubt &);
    int64_t by;  // ms after the cause
    std::map<std::string, int> heard;
  };
  const Case cases[] = {
      {"goodbye",
       [](Doubt &t) { t.respond({a(kHost, "198.18.1.1", 0)}); },
       1000,
       {{kHost, LANPEEK_DNSSD_REMOVAL_GOODBYE}}},
      {"expiry", [](Doubt &) {}, 120000, {{kHost, LANPEEK_DNSSD_REMOVAL_EXPIRED}}},
      {"interface gone",
       [](Doubt &t) {
         std::lock_guard lock(core_mutex());
         core_set_interfaces({}, t.now_);
       },
       0,
       {{"cam-a", LANPEEK_DNSSD_REMOVAL_INTERFACE}, {kHost, LANPEEK_DNSSD_REMOVAL_INTERFACE}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    while (!refs_.empty()) remove(refs_.back());
    SetUp();
    now_ = 0;
    camera();
    c.cause(*this);
    run_until(now_ + c.by);
    EXPECT_EQ(removals(), c.heard);
  }
}

TEST_F(Doubt, AReconfirmUnansweredFlushesTheInstanceWithinTwoSeconds) {
  camera();
  reconfirm();
  run_until(now_ + 1);
  const auto first = sent();
  EXPECT_TRUE(asks(first, kInstance, dnswire::kSrv) && asks(first, kHost, dnswire::kA));
  run_until(now_ + kDoubtAskSpacingMs);
  EXPECT_TRUE(asks(sent(), "_kelo-video._tcp.local.", dnswire::kPtr));  // again a second later
  run_until(kReconfirmMs - 1);
  EXPECT_TRUE(removals().empty());
  run_until(kReconfirmMs);
  EXPECT_EQ(removals(), (std::map<std::string, int>{{"cam-a", LANPEEK_DNSSD_REMOVAL_RECONFIRM},
                                                    {kHost, LANPEEK_DNSSD_REMOVAL_RECONFIRM}}));
}

TEST_F(Doubt, AReconfirmTheOwnerAnswersKeepsEverything) {
  camera();
  reconfirm();
  run_until(1500);
  owner_answers();
  run_until(60000);
  EXPECT_TRUE(removals().empty());
}

// RFC 6762 §10.5 on one timeline: a host per case, each with its own address record.
TEST_F(Doubt, PassiveObservationFlushesOnlyWhatTwoQueriesAndOurOwnLeaveUnanswered) {
  struct Case {
    const char *host;
    int queries;
    bool known_answer, legacy, answered;
    bool flushed;
  };
  const Case cases[] = {
      {"one-query.local.", 1, false, false, false, false},  // never on a single loss
      {"two-unanswered.local.", 2, false, false, false, true},
      {"answered.local.", 2, false, false, true, false},
      {"known-answer.local.", 2, true, false, false, false},  // nobody owes an answer
      {"legacy-query.local.", 2, false, true, false, false},  // answered by unicast
  };
  std::vector<DNSServiceRef> refs;
  for (const Case &c : cases) {
    refs.push_back(add(RefKind::address, N(c.host), reinterpret_cast<void *>(on_address)));
    respond({a(c.host, "198.18.1.1")});
  }
  for (int i = 1; i <= 2; ++i) {
    run_until(1000 * i);
    for (const Case &c : cases) {
      if (i <= c.queries)
        query_a(c.host, c.known_answer, c.legacy ? 40000 : 5353);
    }
  }
  run_until(now_);
  const auto ours = sent();
  EXPECT_TRUE(asks(ours, "two-unanswered.local.", dnswire::kA));  // our own question, at once
  EXPECT_FALSE(asks(ours, "one-query.local.", dnswire::kA));
  run_until(2500);
  for (const Case &c : cases) {
    if (c.answered)
      respond({a(c.host, "198.18.1.1")});
  }
  auto flushed = [&] {
    std::map<std::string, int> out;
    for (DNSServiceRef r : refs) drain(r);
    for (const Event &e : g_events) {
      if (!(e.flags & kDNSServiceFlagsAdd))
        out[e.name] = e.removal;
    }
    g_events.clear();
    return out;
  };
  // The window is ten seconds from the first unanswered query.
  run_until(1000 + kUnansweredWindowMs - 1);
  EXPECT_TRUE(flushed().empty());
  run_until(1000 + kUnansweredWindowMs);
  std::map<std::string, int> expected;
  for (const Case &c : cases) {
    if (c.flushed)
      expected[c.host] = LANPEEK_DNSSD_REMOVAL_UNANSWERED;
  }
  EXPECT_EQ(flushed(), expected);
  run_until(60000);
  EXPECT_TRUE(flushed().empty());
}

}  // namespace
}  // namespace mdns_test
