// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>

#include "dnssd_double.h"
#include "log_capture.h"
#include "maincontext_extras.h"

namespace {

using dnssd_double::wait_until;

// What a source dispatched on a loop thread saw there.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<GThread *> thread{nullptr};
  std::atomic<GMainContext *> thread_default{nullptr};
};

gboolean probe_cb(gpointer data) {
  auto *probe = static_cast<Probe *>(data);
  probe->thread.store(g_thread_self());
  probe->thread_default.store(g_main_context_get_thread_default());
  probe->ran.store(true);
  return G_SOURCE_REMOVE;
}

gboolean quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

struct OwnLoop {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  ~OwnLoop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TEST(LoopThread, ReturnsWithTheLoopRunningOnItsContextAsThreadDefault) {
  OwnLoop own;
  GThread *thread = new_main_loop_thread(own.loop, "own-loop");
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(g_main_loop_is_running(own.loop));
  // Nothing is pushed on the caller's side.
  EXPECT_EQ(g_main_context_get_thread_default(), nullptr);

  Probe probe;
  g_idle_add_to_context(own.context, probe_cb, &probe);
  ASSERT_TRUE(wait_until([&] { return probe.ran.load(); }));
  EXPECT_EQ(probe.thread.load(), thread);
  EXPECT_EQ(probe.thread_default.load(), own.context);

  stop_main_loop_thread(own.loop, thread);
  EXPECT_FALSE(g_main_loop_is_running(own.loop));
  // The thread popped the context again and the quit idle is gone: nothing is left to run.
  EXPECT_FALSE(g_main_context_pending(own.context));
}

TEST(LoopThread, LoopOnTheGlobalDefaultContext) {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  GThread *thread = new_main_loop_thread(loop, "default-loop");
  EXPECT_TRUE(g_main_loop_is_running(loop));
  Probe probe;
  g_idle_add(probe_cb, &probe);
  ASSERT_TRUE(wait_until([&] { return probe.ran.load(); }));
  EXPECT_EQ(probe.thread.load(), thread);
  // Nothing was pushed: the thread's default is the global one, reported as NULL.
  EXPECT_EQ(probe.thread_default.load(), nullptr);
  stop_main_loop_thread(loop, thread);
  EXPECT_FALSE(g_main_loop_is_running(loop));
  g_main_loop_unref(loop);
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

// A caller waits only for its own loop: a context that another thread holds keeps that
// caller blocked while a second loop starts and stops.
TEST(LoopThread, TwoLoopThreadsStartAndStopIndependently) {
  OwnLoop first, second;
  ASSERT_TRUE(g_main_context_acquire(first.context));
  struct Starter {
    GMainLoop *loop;
    std::atomic<GThread *> thread{nullptr};
  } starter{first.loop};
  GThread *caller = g_thread_new(
      "first-caller",
      [](gpointer data) -> gpointer {
        auto *s = static_cast<Starter *>(data);
        s->thread.store(new_main_loop_thread(s->loop, "first"));
        return nullptr;
      },
      &starter);

  GThread *second_thread = new_main_loop_thread(second.loop, "second");
  Probe probe;
  g_idle_add_to_context(second.context, probe_cb, &probe);
  ASSERT_TRUE(wait_until([&] { return probe.ran.load(); }));
  stop_main_loop_thread(second.loop, second_thread);
  EXPECT_FALSE(
      wait_until([&] { return starter.thread.load() != nullptr; }, std::chrono::milliseconds(50)));

  g_main_context_release(first.context);
  g_thread_join(caller);
  ASSERT_NE(starter.thread.load(), nullptr);
  EXPECT_TRUE(g_main_loop_is_running(first.loop));
  stop_main_loop_thread(first.loop, starter.thread.load());
}

TEST(LoopThread, StoppingALoopWhoseThreadHasEnded) {
  OwnLoop own;
  GThread *thread = new_main_loop_thread(own.loop, "ends-early");
  g_idle_add_to_context(own.context, quit_cb, own.loop);
  ASSERT_TRUE(wait_until([&] { return !g_main_loop_is_running(own.loop); }));
  stop_main_loop_thread(own.loop, thread);
  // The quit idle stays undispatched on the context; releasing the context releases it
  // (the leak checker sees it otherwise).
  EXPECT_TRUE(g_main_context_pending(own.context));
}

// The default context outlives the loop: when someone iterates it later, the quit idle must
// not touch a loop that its owner has released.
TEST(LoopThread, QuitIdleOnTheDefaultContextOutlivesItsLoopHarmlessly) {
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  GThread *thread = new_main_loop_thread(loop, "default-ends-early");
  g_idle_add(quit_cb, loop);
  ASSERT_TRUE(wait_until([&] { return !g_main_loop_is_running(loop); }));
  stop_main_loop_thread(loop, thread);
  g_main_loop_unref(loop);
  // GLib is not instrumented, so a read of our own shows AddressSanitizer whether the pending
  // idle still keeps the loop alive.
  volatile char alive = *reinterpret_cast<volatile const char *>(loop);
  (void)alive;
  ASSERT_TRUE(g_main_context_pending(nullptr));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(LoopThreadDeathTest, MissingLoopOrThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      new_main_loop_thread(nullptr, "none"),
      "maincontext_extras\\.cc:[0-9]+:new_main_loop_thread: assertion failed: \\(loop != NULL\\)");
  OwnLoop own;
  EXPECT_DEATH(
      stop_main_loop_thread(nullptr, nullptr),
      "maincontext_extras\\.cc:[0-9]+:stop_main_loop_thread: assertion failed: \\(loop != NULL\\)");
  EXPECT_DEATH(stop_main_loop_thread(own.loop, nullptr),
               "maincontext_extras\\.cc:[0-9]+:stop_main_loop_thread: assertion failed: \\(thread "
               "!= NULL\\)");
}

}  // namespace
