// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>

#include "dnssd_double.h"
#include "maincontext_extras.h"
#include "manual_clock.h"

namespace {

struct Ticks {
  std::atomic<int> count{0};
  std::atomic<GThread *> thread{nullptr};
  gboolean again = G_SOURCE_CONTINUE;
};

gboolean tick(gpointer data) {
  auto *ticks = static_cast<Ticks *>(data);
  // Read first: once the count moves, the test may return and its Ticks is gone.
  const gboolean again = ticks->again;
  ticks->thread.store(g_thread_self());
  ticks->count++;
  return again;
}

class ManualClock : public testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = new_main_loop_thread(loop_, "clock");
  }
  void TearDown() override {
    manual_clock::disable();
    stop_main_loop_thread(loop_, thread_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GThread *thread_ = nullptr;
};

// The library's own calls, compiled in src/, must get the virtual timers.
TEST_F(ManualClock, LibraryTimersFireOnlyWhenTheClockPassesTheirDeadline) {
  manual_clock::enable();
  Ticks seconds, millis;
  const guint seconds_id = g_timeout_add_seconds_to_context(context_, 600, tick, &seconds);
  millis.again = G_SOURCE_REMOVE;
  g_timeout_add_to_context(context_, 250, tick, &millis);
  EXPECT_EQ(manual_clock::pending(), 2u);
  EXPECT_EQ(manual_clock::pending_with_interval_ms(600000), 1u);

  manual_clock::advance_ms(249);
  EXPECT_EQ(millis.count.load(), 0);
  manual_clock::advance_ms(1);
  EXPECT_EQ(millis.count.load(), 1);
  EXPECT_EQ(manual_clock::pending(), 1u);  // the one-shot is gone

  manual_clock::advance_s(599);
  EXPECT_EQ(seconds.count.load(), 0);
  manual_clock::advance_s(1);
  EXPECT_EQ(seconds.count.load(), 1);
  EXPECT_EQ(seconds.thread.load(), thread_);
  // Kept timers re-arm from their dispatch.
  manual_clock::advance_s(600);
  EXPECT_EQ(seconds.count.load(), 2);
  EXPECT_EQ(manual_clock::now_ms(), 1200250u);
  EXPECT_EQ(manual_clock::dispatched(), 3u);

  EXPECT_TRUE(g_source_remove_from_context(context_, seconds_id));
  EXPECT_EQ(manual_clock::pending(), 0u);
  manual_clock::advance_s(600);
  EXPECT_EQ(seconds.count.load(), 2);
}

TEST_F(ManualClock, DisabledClockGivesGLibsRealTimers) {
  Ticks ticks;
  ticks.again = G_SOURCE_REMOVE;
  g_timeout_add_to_context(context_, 1, tick, &ticks);
  EXPECT_EQ(manual_clock::pending(), 0u);
  EXPECT_TRUE(dnssd_double::wait_until([&] { return ticks.count.load() == 1; }));
}

TEST_F(ManualClock, AdvanceReturnsWhenADueTimerIsDestroyedInstead) {
  manual_clock::enable();
  // Attached to a context that no thread iterates: it can only be destroyed, never dispatched.
  GMainContext *idle_context = g_main_context_new();
  Ticks ticks;
  const guint id = g_timeout_add_to_context(idle_context, 10, tick, &ticks);
  std::atomic<bool> returned{false};
  GThread *advancer = g_thread_new(
      "advance",
      [](gpointer data) -> gpointer {
        manual_clock::advance_ms(10);
        static_cast<std::atomic<bool> *>(data)->store(true);
        return nullptr;
      },
      &returned);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(g_source_remove_from_context(idle_context, id));
  EXPECT_TRUE(dnssd_double::wait_until([&] { return returned.load(); }, std::chrono::seconds(2)));
  g_thread_join(advancer);
  g_main_context_unref(idle_context);
  EXPECT_EQ(ticks.count.load(), 0);
}

}  // namespace
