// SPDX-License-Identifier: MIT
// The engine's timer queue on a context of the test's own, on a scripted clock: order, equal
// deadlines, removal (also of a timer whose callback already waits), running again.
#include "engine/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lanpeek_engine;

int64_t g_now_us;
int64_t test_clock() {
  return g_now_us;
}

struct Fired {
  std::vector<std::string> order;
};

struct Probe {
  Fired *fired;
  std::string name;
  gboolean result = G_SOURCE_REMOVE;
  guint remove = 0;  // removed by this callback
  bool saw_cancelled = false;
};

gboolean on_timer(gpointer data) {
  auto *p = static_cast<Probe *>(data);
  p->fired->order.push_back(p->name);
  if (p->remove != 0)
    timers_remove(p->remove);
  p->saw_cancelled = timers_current_cancelled();
  return p->result;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_us = 5 * 1000000;  // on a whole second
    timers_set_clock(test_clock);
    context_ = g_main_context_new();
    timers_attach(context_);
  }
  void TearDown() override {
    timers_detach();
    timers_set_clock(nullptr);
    g_main_context_unref(context_);
  }
  // Moves the clock on and runs what is due.
  void advance_to(double seconds) {
    g_now_us = static_cast<int64_t>(seconds * 1000000);
    timers_set_clock(test_clock);
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  Probe probe(const std::string &name) { return Probe{&fired_, name}; }

  GMainContext *context_ = nullptr;
  Fired fired_;
};

TEST_F(Timers, RunInDeadlineOrderAndEqualDeadlinesInArmingOrder) {
  Probe a = probe("a"), b = probe("b"), c = probe("c"), d = probe("d");
  timers_add(3, on_timer, &a);
  timers_add(1, on_timer, &b);
  timers_add(2, on_timer, &c);
  timers_add(1, on_timer, &d);
  EXPECT_EQ(timers_pending(), 4u);
  advance_to(5.9);
  EXPECT_TRUE(fired_.order.empty());
  advance_to(7);
  EXPECT_EQ(fired_.order, (std::vector<std::string>{"b", "d", "c"}));
  advance_to(8);
  EXPECT_EQ(fired_.order.back(), "a");
  EXPECT_EQ(timers_pending(), 0u);
}

TEST_F(Timers, RemovedTimersDoNotRunAndContinueRunsAgain) {
  Probe gone = probe("gone"), again = probe("again"), killer = probe("killer"),
        victim = probe("victim");
  const guint g = timers_add(1, on_timer, &gone);
  again.result = G_SOURCE_CONTINUE;
  const guint r = timers_add(2, on_timer, &again);
  // Due in the same batch as its victim, and run first: the victim must not run after it.
  timers_add(3, on_timer, &killer);
  killer.remove = timers_add(3, on_timer, &victim);
  EXPECT_NE(g, 0u);
  EXPECT_NE(g, r);
  timers_remove(g);
  timers_remove(g);  // twice is harmless
  advance_to(7);
  advance_to(8);
  advance_to(9);
  EXPECT_EQ(fired_.order, (std::vector<std::string>{"again", "killer", "again"}));
  // Removed from within its own callback, a timer that asks to run again does not.
  again.remove = r;
  advance_to(11);
  EXPECT_EQ(fired_.order.back(), "again");
  EXPECT_TRUE(again.saw_cancelled);
  EXPECT_FALSE(killer.saw_cancelled);
  advance_to(20);
  EXPECT_EQ(fired_.order.size(), 4u);
  EXPECT_EQ(timers_pending(), 0u);
}

// A timer removed by another thread while its callback waits for the engine's lock: the
// callback finds itself cancelled, as with a GLib source that is destroyed meanwhile.
TEST_F(Timers, RemovedWhileItsCallbackWaitsIsSeenAsCancelled) {
  struct Waiting {
    guint id = 0;
    bool cancelled = false;
  } w;
  w.id = timers_add(
      1,
      [](gpointer data) -> gboolean {
        auto *w = static_cast<Waiting *>(data);
        GThread *other = g_thread_new(
            "remover", [](gpointer d) -> gpointer {
              timers_remove(static_cast<Waiting *>(d)->id);
              return nullptr;
            },
            w);
        g_thread_join(other);
        w->cancelled = timers_current_cancelled();
        return G_SOURCE_CONTINUE;
      },
      &w);
  advance_to(6);
  EXPECT_TRUE(w.cancelled);
  EXPECT_EQ(timers_pending(), 0u);
  EXPECT_FALSE(timers_current_cancelled());  // outside any callback
}

}  // namespace
