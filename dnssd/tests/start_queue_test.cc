// SPDX-License-Identifier: MIT
// The start queue against a make-believe daemon that holds objects until they are answered
// and freed, and refuses creations beyond its per-client limit.
#include "start_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

namespace {

using lanpeek_dnssd::Lane;
using lanpeek_dnssd::StartQueue;
using lanpeek_dnssd::StartResult;

_DNSServiceRef_t *fake_ref(uintptr_t i) {
  return reinterpret_cast<_DNSServiceRef_t *>((i + 1) * 16);
}

struct Daemon {
  explicit Daemon(unsigned l) : limit(l) {}
  unsigned limit;
  unsigned held = 0;
  unsigned refusals = 0;
  std::deque<std::pair<_DNSServiceRef_t *, Lane>> live;  // answered and freed oldest first
  std::vector<_DNSServiceRef_t *> started, given_up;
};

// Runs turns of the poll thread (starts, then up to frees_per_turn frees) until nothing is
// left to do; returns the number of turns.
unsigned run(StartQueue &q, Daemon &d, const std::set<_DNSServiceRef_t *> &registrations,
             unsigned frees_per_turn = 32) {
  unsigned turns = 0;
  auto start = [&](_DNSServiceRef_t *ref) {
    if (d.held >= d.limit) {
      ++d.refusals;
      return StartResult::refused;
    }
    ++d.held;
    d.started.push_back(ref);
    d.live.emplace_back(ref, registrations.count(ref) ? Lane::registration : Lane::discovery);
    return StartResult::started;
  };
  auto give_up = [&](_DNSServiceRef_t *ref) { d.given_up.push_back(ref); };
  while (start_queue_can_start(q) || !d.live.empty()) {
    ++turns;
    start_queue_pump(q, 32, start, give_up);
    EXPECT_LE(q.objects[0], q.budget[0]);
    EXPECT_LE(q.objects[1], q.budget[1]);
    for (unsigned i = 0; i < frees_per_turn && !d.live.empty(); ++i) {
      --d.held;
      start_queue_freed(q, d.live.front().second);
      d.live.pop_front();
    }
    if (turns > 100000)
      break;
  }
  return turns;
}

TEST(StartQueue, FiveThousandAtOnceAllStartWithinBudgetAndRegistrationsGoFirst) {
  const struct {
    const char *what;
    unsigned daemon_limit;
    bool refusals_expected;
  } cases[] = {
      {"the daemon's own limit above the budget", 1024, false},
      {"a daemon with less room than one turn of starts", 20, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StartQueue q;
    q.budget[0] = 4;    // registrations
    q.budget[1] = 512;  // discovery
    Daemon d(c.daemon_limit);
    for (uintptr_t i = 0; i < 5000; ++i) start_queue_push(q, Lane::discovery, fake_ref(i));
    std::set<_DNSServiceRef_t *> registrations;
    for (uintptr_t i = 5000; i < 5010; ++i) {
      registrations.insert(fake_ref(i));
      start_queue_push(q, Lane::registration, fake_ref(i));
    }
    run(q, d, registrations);
    EXPECT_EQ(d.started.size(), 5010u);
    EXPECT_TRUE(d.given_up.empty());
    EXPECT_EQ(q.objects[0] + q.objects[1], 0u);
    EXPECT_LE(q.peak, std::min(516u, c.daemon_limit));
    EXPECT_EQ(d.refusals > 0, c.refusals_expected);
    // Queued last, started within the first turns: they never wait behind discovery.
    size_t last_registration = 0;
    for (size_t i = 0; i < d.started.size(); ++i) {
      if (registrations.count(d.started[i]))
        last_registration = i;
    }
    EXPECT_LT(last_registration, 200u);
  }
}

TEST(StartQueue, RefusalWithNothingHeldGivesUpInsteadOfWaitingForever) {
  StartQueue q;
  q.budget[0] = q.budget[1] = 8;
  Daemon d(0);
  start_queue_push(q, Lane::discovery, fake_ref(0));
  start_queue_push(q, Lane::registration, fake_ref(1));
  run(q, d, {fake_ref(1)});
  EXPECT_EQ(d.given_up, (std::vector<_DNSServiceRef_t *>{fake_ref(1), fake_ref(0)}));
  EXPECT_FALSE(start_queue_can_start(q));
}

// The replies awaited at once are few, and discovery leaves some of them to registrations.
TEST(StartQueue, DiscoveryStopsAtItsLimitOfATurnAndRegistrationsTakeTheRest) {
  StartQueue q;
  q.budget[0] = q.budget[1] = 64;
  Daemon d(1024);
  for (uintptr_t i = 0; i < 40; ++i) start_queue_push(q, Lane::discovery, fake_ref(i));
  auto start = [&](_DNSServiceRef_t *ref) {
    d.started.push_back(ref);
    return StartResult::started;
  };
  auto give_up = [&](_DNSServiceRef_t *ref) { d.given_up.push_back(ref); };
  EXPECT_EQ(start_queue_pump(q, 20, start, give_up, 16), 16u);
  EXPECT_TRUE(start_queue_lane_can_start(q, Lane::discovery));
  EXPECT_FALSE(start_queue_lane_can_start(q, Lane::registration));
  for (uintptr_t i = 100; i < 110; ++i) start_queue_push(q, Lane::registration, fake_ref(i));
  EXPECT_EQ(start_queue_pump(q, 12, start, give_up, 0), 10u);
  EXPECT_EQ(d.started.size(), 26u);
  EXPECT_EQ(d.started.back(), fake_ref(109));
  EXPECT_EQ(q.objects[0], 10u);
  EXPECT_EQ(q.objects[1], 16u);
}

TEST(StartQueue, RemovedRefNeverStarts) {
  StartQueue q;
  q.budget[0] = q.budget[1] = 8;
  Daemon d(100);
  for (uintptr_t i = 0; i < 3; ++i) start_queue_push(q, Lane::discovery, fake_ref(i));
  EXPECT_TRUE(start_queue_remove(q, Lane::discovery, fake_ref(1)));
  EXPECT_FALSE(start_queue_remove(q, Lane::discovery, fake_ref(1)));
  run(q, d, {});
  EXPECT_EQ(d.started, (std::vector<_DNSServiceRef_t *>{fake_ref(0), fake_ref(2)}));
}

}  // namespace
