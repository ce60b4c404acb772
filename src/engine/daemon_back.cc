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
int s_fd = -1;
GIOChannel *s_channel;
GSource *s_watch;  // a reference of our own, so that it is ended once only
// Guarded by engine_mutex(): browses and services, a few per handle.
std::vector<std::pair<DaemonBackFn, void *>> s_listeners;

// Runs on the engine thread; takes engine_mutex().
gboolean daemon_back_event(GIOChannel *, GIOCondition, gpointer) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  // An engine being released has let go of its context before its thread is joined.
  if (engine_source_is_stale() || g_source_get_context(g_main_current_source()) != engine_context())
    return G_SOURCE_REMOVE;
  lanpeek_dnssd_daemon_back_clear_if_known(s_fd);
  for (const auto &[fn, owner] : s_listeners) fn(owner);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void daemon_back_watch(GMainContext *context) {
  s_fd = lanpeek_dnssd_daemon_back_subscribe_if_known();
  if (s_fd < 0)
    return;
  s_channel = g_io_channel_unix_new(s_fd);
  s_watch = g_io_create_watch(s_channel, G_IO_IN);
  g_source_set_callback(s_watch, G_SOURCE_FUNC(daemon_back_event), nullptr, nullptr);
  g_source_attach(s_watch, context);
}

void daemon_back_unwatch() {
  if (s_watch != nullptr) {
    g_source_destroy(s_watch);
    g_clear_pointer(&s_watch, g_source_unref);
  }
  g_clear_pointer(&s_channel, g_io_channel_unref);
  lanpeek_dnssd_daemon_back_unsubscribe_if_known(s_fd);
  s_fd = -1;
}

void daemon_back_listen(DaemonBackFn fn, void *owner) {
  s_listeners.emplace_back(fn, owner);
}

void daemon_back_forget(void *owner) {
  std::erase_if(s_listeners, [owner](const auto &listener) { return listener.second == owner; });
}

}  // namespace lanpeek_engine
