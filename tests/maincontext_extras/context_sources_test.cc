// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "dnssd_double.h"
#include "log_capture.h"
#include "maincontext_extras.h"

namespace {

using dnssd_double::wait_until;

gboolean keep(gpointer) {
  return G_SOURCE_CONTINUE;
}
gboolean keep_watch(GIOChannel *, GIOCondition, gpointer) {
  return G_SOURCE_CONTINUE;
}

std::atomic<int> s_notified{0};
void count_notify(gpointer) {
  s_notified++;
}

class ContextSources : public testing::Test {
 protected:
  void SetUp() override {
    log_capture::clear();
    s_notified = 0;
    ASSERT_EQ(pipe(pipe_), 0);
    channel_ = g_io_channel_unix_new(pipe_[0]);
  }
  void TearDown() override {
    g_io_channel_unref(channel_);
    close(pipe_[0]);
    close(pipe_[1]);
    g_main_context_unref(context_);
  }

  gint priority_of(guint id, GMainContext *context) {
    GSource *source = g_main_context_find_source_by_id(context, id);
    return source != nullptr ? g_source_get_priority(source) : G_MININT;
  }

  GMainContext *context_ = g_main_context_new();
  int pipe_[2] = {-1, -1};
  GIOChannel *channel_ = nullptr;
};

TEST_F(ContextSources, GuardsRefuseWithACriticalNamingTheCheckingCall) {
  const struct {
    const char *what;
    std::function<guint(GMainContext *, GIOChannel *)> add;
    const char *message;
  } cases[] = {
      {"idle",
       [](GMainContext *c, GIOChannel *) { return g_idle_add_to_context(c, nullptr, nullptr); },
       "g_idle_add_to_context_full: assertion 'function != NULL' failed"},
      {"idle full",
       [](GMainContext *c, GIOChannel *) {
         return g_idle_add_to_context_full(c, 0, nullptr, nullptr, count_notify);
       },
       "g_idle_add_to_context_full: assertion 'function != NULL' failed"},
      {"timeout",
       [](GMainContext *c, GIOChannel *) {
         return g_timeout_add_to_context(c, 10, nullptr, nullptr);
       },
       "g_timeout_add_to_context_full: assertion 'function != NULL' failed"},
      {"timeout full",
       [](GMainContext *c, GIOChannel *) {
         return g_timeout_add_to_context_full(c, 0, 10, nullptr, nullptr, count_notify);
       },
       "g_timeout_add_to_context_full: assertion 'function != NULL' failed"},
      {"seconds",
       [](GMainContext *c, GIOChannel *) {
         return g_timeout_add_seconds_to_context(c, 1, nullptr, nullptr);
       },
       "g_timeout_add_seconds_to_context: assertion 'function != NULL' failed"},
      {"seconds full",
       [](GMainContext *c, GIOChannel *) {
         return g_timeout_add_seconds_to_context_full(c, 0, 1, nullptr, nullptr, count_notify);
       },
       "g_timeout_add_seconds_to_context_full: assertion 'function != NULL' failed"},
      {"watch",
       [](GMainContext *c, GIOChannel *) {
         return g_io_add_watch_to_context(c, nullptr, G_IO_IN, keep_watch, nullptr);
       },
       "g_io_add_watch_to_context_full: assertion 'channel != NULL' failed"},
      {"watch full",
       [](GMainContext *c, GIOChannel *) {
         return g_io_add_watch_to_context_full(c, nullptr, 0, G_IO_IN, keep_watch, nullptr,
                                               count_notify);
       },
       "g_io_add_watch_to_context_full: assertion 'channel != NULL' failed"},
      {"remove 0",
       [](GMainContext *c, GIOChannel *) {
         return static_cast<guint>(g_source_remove_from_context(c, 0));
       },
       "g_source_remove_from_context: assertion 'tag > 0' failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_capture::clear();
    EXPECT_EQ(c.add(context_, channel_), 0u);
    EXPECT_EQ(log_capture::count(G_LOG_LEVEL_CRITICAL, c.message), 1u) << log_capture::dump();
    EXPECT_EQ(log_capture::entries().size(), 1u) << log_capture::dump();
    EXPECT_EQ(log_capture::entries()[0].domain, "");
  }
  // Nothing was created, and the data was left alone.
  EXPECT_FALSE(g_main_context_pending(context_));
  EXPECT_EQ(s_notified.load(), 0);
}

TEST_F(ContextSources, EverySourceEndsWithThePriorityAskedFor) {
  using Add = guint (*)(GMainContext *, GIOChannel *, gint);
  const Add idle = [](GMainContext *c, GIOChannel *, gint p) {
    return g_idle_add_to_context_full(c, p, keep, nullptr, nullptr);
  };
  const Add timeout = [](GMainContext *c, GIOChannel *, gint p) {
    return g_timeout_add_to_context_full(c, p, 60000, keep, nullptr, nullptr);
  };
  const Add seconds = [](GMainContext *c, GIOChannel *, gint p) {
    return g_timeout_add_seconds_to_context_full(c, p, 60, keep, nullptr, nullptr);
  };
  const Add watch = [](GMainContext *c, GIOChannel *ch, gint p) {
    return g_io_add_watch_to_context_full(c, ch, p, G_IO_IN, keep_watch, nullptr, nullptr);
  };
  const struct {
    const char *what;
    Add add;
    gint priority;
  } cases[] = {
      {"idle", idle, G_PRIORITY_DEFAULT_IDLE},
      {"idle", idle, G_PRIORITY_DEFAULT},
      {"idle", idle, G_PRIORITY_HIGH},
      {"timeout", timeout, G_PRIORITY_DEFAULT},
      {"timeout", timeout, G_PRIORITY_LOW},
      {"timeout", timeout, -7},
      {"seconds", seconds, 0},
      {"seconds", seconds, G_PRIORITY_DEFAULT_IDLE},
      {"watch", watch, 0},
      {"watch", watch, G_PRIORITY_HIGH_IDLE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " at " << c.priority);
    const guint id = c.add(context_, channel_, c.priority);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(priority_of(id, context_), c.priority);
  }
  // The short forms: idle at default idle priority, the others at default priority.
  EXPECT_EQ(priority_of(g_idle_add_to_context(context_, keep, nullptr), context_),
            G_PRIORITY_DEFAULT_IDLE);
  EXPECT_EQ(priority_of(g_timeout_add_to_context(context_, 5000, keep, nullptr), context_),
            G_PRIORITY_DEFAULT);
  EXPECT_EQ(priority_of(g_timeout_add_seconds_to_context(context_, 5, keep, nullptr), context_),
            G_PRIORITY_DEFAULT);
  EXPECT_EQ(priority_of(g_io_add_watch_to_context(context_, channel_, G_IO_IN, keep_watch, nullptr),
                        context_),
            G_PRIORITY_DEFAULT);
  EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();
}

struct Fired {
  std::atomic<int> idle{0}, timeout{0}, seconds{0}, watch{0};
  std::atomic<GIOCondition> condition{static_cast<GIOCondition>(0)};
};

TEST_F(ContextSources, SourcesDispatchOnTheLoopWithTheirDataAndReleaseIt) {
  GMainLoop *loop = g_main_loop_new(context_, FALSE);
  GThread *thread = new_main_loop_thread(loop, "sources");
  Fired fired;
  g_idle_add_to_context_full(
      context_, G_PRIORITY_DEFAULT_IDLE,
      [](gpointer d) -> gboolean {
        static_cast<Fired *>(d)->idle++;
        return G_SOURCE_REMOVE;
      },
      &fired, count_notify);
  g_timeout_add_to_context_full(
      context_, G_PRIORITY_DEFAULT, 1,
      [](gpointer d) -> gboolean {
        static_cast<Fired *>(d)->timeout++;
        return G_SOURCE_REMOVE;
      },
      &fired, count_notify);
  g_io_add_watch_to_context_full(
      context_, channel_, G_PRIORITY_DEFAULT, G_IO_IN,
      [](GIOChannel *, GIOCondition condition, gpointer d) -> gboolean {
        static_cast<Fired *>(d)->condition.store(condition);
        static_cast<Fired *>(d)->watch++;
        return G_SOURCE_REMOVE;
      },
      &fired, count_notify);
  ASSERT_EQ(write(pipe_[1], "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return s_notified.load() == 3; }));
  stop_main_loop_thread(loop, thread);
  g_main_loop_unref(loop);
  EXPECT_EQ(fired.idle.load(), 1);
  EXPECT_EQ(fired.timeout.load(), 1);
  EXPECT_EQ(fired.watch.load(), 1);
  EXPECT_EQ(fired.condition.load(), G_IO_IN);
}

TEST_F(ContextSources, RemovalFindsTheSourceOnlyInItsOwnContextAndOnlyOnce) {
  const guint id = g_timeout_add_to_context_full(context_, G_PRIORITY_DEFAULT, 60000, keep, nullptr,
                                                 count_notify);
  ASSERT_NE(id, 0u);
  GMainContext *other = g_main_context_new();
  EXPECT_FALSE(g_source_remove_from_context(other, id));
  g_main_context_unref(other);
  EXPECT_NE(g_main_context_find_source_by_id(context_, id), nullptr);
  EXPECT_EQ(s_notified.load(), 0);

  EXPECT_TRUE(g_source_remove_from_context(context_, id));
  EXPECT_EQ(s_notified.load(), 1);
  EXPECT_FALSE(g_source_remove_from_context(context_, id));
  EXPECT_EQ(s_notified.load(), 1);
  const std::string not_found =
      "Source ID " + std::to_string(id) + " was not found when attempting to remove it";
  EXPECT_EQ(log_capture::count(G_LOG_LEVEL_CRITICAL, not_found), 2u) << log_capture::dump();
}

TEST_F(ContextSources, NullContextMeansTheGlobalDefault) {
  const guint first = g_idle_add_to_context(nullptr, keep, nullptr);
  const guint second = g_timeout_add_seconds_to_context(nullptr, 60, keep, nullptr);
  EXPECT_NE(g_main_context_find_source_by_id(nullptr, first), nullptr);
  EXPECT_EQ(g_main_context_find_source_by_id(context_, first), nullptr);
  EXPECT_TRUE(g_source_remove_from_context(nullptr, first));
  EXPECT_TRUE(g_source_remove(second));
  EXPECT_FALSE(g_main_context_pending(nullptr));
  EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();
}

TEST_F(ContextSources, WatchWithoutAFunctionIsStillAttached) {
  const guint id = g_io_add_watch_to_context(context_, channel_, G_IO_IN, nullptr, nullptr);
  ASSERT_NE(id, 0u);
  EXPECT_NE(g_main_context_find_source_by_id(context_, id), nullptr);
  EXPECT_TRUE(g_source_remove_from_context(context_, id));
  EXPECT_TRUE(log_capture::entries().empty()) << log_capture::dump();
}

}  // namespace
