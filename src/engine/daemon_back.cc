// SPDX-License-Identifier: MIT
// One subscription per engine: a descriptor the DNS-SD client makes readable when its daemon
// is back, watched on the engine context. The client only writes to it from its own thread and
// never calls into the engine, so its thread never waits for engine_mutex().

#include "engine/daemon_back.h"

#include <lanpeek_dnssd_ext.h>

#include <utility>
#include <vector>

#include "engine/engine.h"

namespace lanpeek_engine {

namespace {

// Guarded by the lifecycle lock; read by the watch's callback, which runs only while set.
DaemonBackWatch s_watch;
// Guarded by engine_mutex(): browses and services, a few per handle.
std::vector<std::pair<DaemonBackFn, void *>> s_listeners;

// Runs on the engine thread; takes engine_mutex().
gboolean daemon_back_event(GIOChannel *, GIOCondition, gpointer) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  // An engine being released has let go of its context before its thread is joined.
  if (engine_source_is_stale() || g_source_get_context(g_main_current_source()) != engine_context())
    return G_SOURCE_REMOVE;
  daemon_back_clear(&s_watch);
  for (const auto &[fn, owner] : s_listeners) fn(owner);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void daemon_back_watch_start(DaemonBackWatch *watch, GMainContext *context, GSourceFunc fn,
                             gpointer data) {
  watch->fd = lanpeek_dnssd_daemon_back_subscribe_if_known();
  if (watch->fd < 0)
    return;
  watch->channel = g_io_channel_unix_new(watch->fd);
  watch->watch = g_io_create_watch(watch->channel, G_IO_IN);
  g_source_set_callback(watch->watch, fn, data, nullptr);
  g_source_attach(watch->watch, context);
}

void daemon_back_clear(const DaemonBackWatch *watch) {
  lanpeek_dnssd_daemon_back_clear_if_known(watch->fd);
}

void daemon_back_watch_stop(DaemonBackWatch *watch) {
  if (watch->watch != nullptr) {
    g_source_destroy(watch->watch);
    g_clear_pointer(&watch->watch, g_source_unref);
  }
  g_clear_pointer(&watch->channel, g_io_channel_unref);
  lanpeek_dnssd_daemon_back_unsubscribe_if_known(watch->fd);
  watch->fd = -1;
}

void daemon_back_watch(GMainContext *context) {
  daemon_back_watch_start(&s_watch, context, G_SOURCE_FUNC(daemon_back_event), nullptr);
}

void daemon_back_unwatch() {
  daemon_back_watch_stop(&s_watch);
}

void daemon_back_listen(DaemonBackFn fn, void *owner) {
  s_listeners.emplace_back(fn, owner);
}

void daemon_back_forget(void *owner) {
  std::erase_if(s_listeners, [owner](const auto &listener) { return listener.second == owner; });
}

}  // namespace lanpeek_engine
