// SPDX-License-Identifier: MIT
// The engine thread, its lock, its retry timers and the request registry. Every record here is
// guarded by engine_mutex(); sources on the engine context are only removed with it held, so a
// callback that finds its own source destroyed knows that its records are gone.

#include "engine/engine.h"

#include "engine/connection.h"
#include "engine/daemon_back.h"
#include "engine/timers.h"
#include "internal.h"
#include "log_escape.h"
#include "maincontext_extras.h"

namespace lanpeek_engine {

namespace {

std::mutex s_lifecycle;
// Guarded by s_lifecycle; read under engine_mutex() by engine callbacks, which only run while set.
unsigned s_users;
GMainContext *s_context;
GMainLoop *s_loop;
GThread *s_thread;

}  // namespace

// ---- the engine thread

void engine_acquire() {
  std::lock_guard<std::mutex> lifecycle(s_lifecycle);
  if (s_users++ > 0)
    return;
  std::lock_guard<std::mutex> lock(engine_mutex());
  s_context = g_main_context_new();
  s_loop = g_main_loop_new(s_context, FALSE);
  timers_attach(s_context);
  daemon_back_watch(s_context);
  s_thread = new_main_loop_thread(s_loop, "LANPEEK");
}

void engine_release() {
  std::lock_guard<std::mutex> lifecycle(s_lifecycle);
  LANPEEK_ASSERT(s_users > 0);
  if (--s_users > 0)
    return;
  GMainContext *context;
  GMainLoop *loop;
  GThread *thread;
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    context = g_steal_pointer(&s_context);
    loop = g_steal_pointer(&s_loop);
    thread = g_steal_pointer(&s_thread);
  }
  // Joined without engine_mutex(): a callback may be waiting for it, and finds its source
  // destroyed.
  stop_main_loop_thread(loop, thread);
  timers_detach();
  {
    std::lock_guard<std::mutex> lock(engine_mutex());
    shared_connection_close();
  }
  daemon_back_unwatch();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

std::mutex &engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

GMainContext *engine_context() {
  return s_context;
}

guint engine_timeout_add(guint seconds, GSourceFunc fn, gpointer data) {
  return timers_add(seconds, fn, data);
}

void engine_source_remove(guint *id) {
  source_remove(s_context, id);
}

bool engine_source_is_stale() {
  return source_is_stale() || timers_current_cancelled();
}

namespace {

// Runs on the engine thread; takes engine_mutex().
gboolean engine_retry_timeout(gpointer data) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  auto *retry = static_cast<EngineRetry *>(data);
  retry->source = 0;
  retry->again(retry->data);
  return G_SOURCE_REMOVE;
}

}  // namespace

guint engine_retry_arm(EngineRetry *retry) {
  return retry_arm(s_context, &retry->source, &retry->backoff, retry->range.first, retry->range.max,
                   engine_retry_timeout, retry);
}

void engine_retry_cut_short(EngineRetry *retry) {
  if (retry_cut_short(s_context, &retry->source))
    retry->again(retry->data);
}

// ---- requests

namespace {

// Runs on the engine thread; takes engine_mutex() and holds it while the reply handlers run.
gboolean request_dispatch(GIOChannel *, GIOCondition condition, gpointer data) {
  auto *request = static_cast<Request *>(data);
  std::lock_guard<std::mutex> lock(engine_mutex());
  if (engine_source_is_stale())
    return G_SOURCE_REMOVE;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  const Activity activity = request_process(request->ref, condition, &error);
  if (activity == Activity::Broken) {
    request->watch = 0;  // returning REMOVE below ends the watch
    request->lost(request, kDNSServiceErr_ServiceNotRunning);
    return G_SOURCE_REMOVE;
  }
  // The handler may have freed the request (and removed this watch).
  if (activity == Activity::Replied)
    return engine_source_is_stale() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "DNS-SD request failed: %d", error);
  g_source_remove_from_context(s_context, request->watch);
  request->watch = 0;
  request->lost(request, error);
  return G_SOURCE_REMOVE;
}

}  // namespace

Request *request_new(RequestLost lost, void *owner, int tag) {
  auto *request = new Request;
  request->lost = lost;
  request->owner = owner;
  request->tag = tag;
  return request;
}

void request_watch(Request *request, DNSServiceRef ref) {
  request_watch_with(request, s_context, ref, request_dispatch, request);
}

void request_free(Request *request) {
  if (request == nullptr)
    return;
  request_close(request);
  delete request;
}

}  // namespace lanpeek_engine
