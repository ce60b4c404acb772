// SPDX-License-Identifier: MIT
// Loop threads with a start-up handshake, and GLib's source convenience calls bound to an
// explicit context.

#include "maincontext_extras.h"

#include <condition_variable>
#include <mutex>

#include "internal.h"

namespace {

// Lives on the stack of new_main_loop_thread. std::mutex rather than GMutex so that
// ThreadSanitizer sees the hand-over of started.
struct LoopThreadStartup {
  GMainLoop *loop;
  std::mutex mutex;
  std::condition_variable cond;
  bool push_thread_default;
  bool started;
};

gboolean loop_started_cb(gpointer data) {
  auto *startup = static_cast<LoopThreadStartup *>(data);
  std::lock_guard<std::mutex> lock(startup->mutex);
  startup->started = true;
  // Signalled under the lock: the record dies as soon as the waiter sees started.
  startup->cond.notify_one();
  return G_SOURCE_REMOVE;
}

gboolean loop_quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

gpointer loop_thread_func(gpointer data) {
  auto *startup = static_cast<LoopThreadStartup *>(data);
  // The record is not read after this: only loop_started_cb touches it again.
  GMainLoop *loop = startup->loop;
  const bool push_thread_default = startup->push_thread_default;

  if (push_thread_default) {
    GMainContext *context = g_main_loop_get_context(loop);
    g_main_context_push_thread_default(context);
    g_idle_add_to_context(context, loop_started_cb, startup);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(g_main_loop_get_context(loop));
  } else {
    g_idle_add(loop_started_cb, startup);
    g_main_loop_run(loop);
  }
  return nullptr;
}

// The shared tail of the adding calls. A new source already has default_priority, so only
// another priority is set. The context's reference is the only one left afterwards.
guint attach_source(GSource *source, GMainContext *context, gint priority, gint default_priority,
                    GSourceFunc function, gpointer data, GDestroyNotify notify) {
  if (priority != default_priority)
    g_source_set_priority(source, priority);
  g_source_set_callback(source, function, data, notify);
  const guint id = g_source_attach(source, context);
  g_source_unref(source);
  return id;
}

}  // namespace

GThread *new_main_loop_thread(GMainLoop *loop, const char *name) {
  LoopThreadStartup startup{};
  LANPEEK_ASSERT(loop != NULL);
  startup.push_thread_default = g_main_loop_get_context(loop) != g_main_context_default();
  startup.loop = loop;

  std::unique_lock<std::mutex> lock(startup.mutex);
  GThread *thread = g_thread_new(name, loop_thread_func, &startup);
  startup.cond.wait(lock, [&startup] { return startup.started; });
  return thread;
}

void stop_main_loop_thread(GMainLoop *loop, GThread *thread) {
  LANPEEK_ASSERT(loop != NULL);
  LANPEEK_ASSERT(thread != NULL);
  GMainContext *context = g_main_loop_get_context(loop);
  if (context != g_main_context_default()) {
    // No reference: a context of its own is released with the loop, and a reference held
    // by an idle that never runs would keep both alive.
    g_idle_add_to_context(context, loop_quit_cb, loop);
  } else {
    // The default context outlives every loop: if this loop has already quit, the idle may
    // be dispatched long after its owner released the loop, so it holds a reference.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, loop_quit_cb, g_main_loop_ref(loop),
                    reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }
  g_thread_join(thread);
}

guint g_idle_add_to_context_full(GMainContext *context, gint priority, GSourceFunc function,
                                 gpointer data, GDestroyNotify notify) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_idle_add_to_context_full", function != NULL, 0);
  return attach_source(g_idle_source_new(), context, priority, G_PRIORITY_DEFAULT_IDLE, function,
                       data, notify);
}

guint g_idle_add_to_context(GMainContext *context, GSourceFunc function, gpointer data) {
  return g_idle_add_to_context_full(context, G_PRIORITY_DEFAULT_IDLE, function, data, nullptr);
}

guint g_timeout_add_to_context_full(GMainContext *context, gint priority, guint interval,
                                    GSourceFunc function, gpointer data, GDestroyNotify notify) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_timeout_add_to_context_full", function != NULL, 0);
  return attach_source(g_timeout_source_new(interval), context, priority, G_PRIORITY_DEFAULT,
                       function, data, notify);
}

guint g_timeout_add_to_context(GMainContext *context, guint interval, GSourceFunc function,
                               gpointer data) {
  return g_timeout_add_to_context_full(context, G_PRIORITY_DEFAULT, interval, function, data,
                                       nullptr);
}

guint g_timeout_add_seconds_to_context_full(GMainContext *context, gint priority, guint interval,
                                            GSourceFunc function, gpointer data,
                                            GDestroyNotify notify) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_timeout_add_seconds_to_context_full", function != NULL, 0);
  return attach_source(g_timeout_source_new_seconds(interval), context, priority,
                       G_PRIORITY_DEFAULT, function, data, notify);
}

guint g_timeout_add_seconds_to_context(GMainContext *context, guint interval, GSourceFunc function,
                                       gpointer data) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_timeout_add_seconds_to_context", function != NULL, 0);
  return g_timeout_add_seconds_to_context_full(context, G_PRIORITY_DEFAULT, interval, function,
                                               data, nullptr);
}

guint g_io_add_watch_to_context_full(GMainContext *context, GIOChannel *channel, gint priority,
                                     GIOCondition condition, GIOFunc function, gpointer data,
                                     GDestroyNotify notify) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_io_add_watch_to_context_full", channel != NULL, 0);
  return attach_source(g_io_create_watch(channel, condition), context, priority, G_PRIORITY_DEFAULT,
                       G_SOURCE_FUNC(function), data, notify);
}

guint g_io_add_watch_to_context(GMainContext *context, GIOChannel *channel, GIOCondition condition,
                                GIOFunc function, gpointer data) {
  return g_io_add_watch_to_context_full(context, channel, G_PRIORITY_DEFAULT, condition, function,
                                        data, nullptr);
}

gboolean g_source_remove_from_context(GMainContext *context, guint tag) {
  LANPEEK_RETURN_VAL_IF_FAIL("g_source_remove_from_context", tag > 0, FALSE);
  GSource *source = g_main_context_find_source_by_id(context, tag);
  if (source == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_CRITICAL,
          "%sSource ID %u was not found when attempting to remove it", "", tag);
    return FALSE;
  }
  g_source_destroy(source);
  return TRUE;
}
