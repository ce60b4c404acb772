// SPDX-License-Identifier: MIT
// The DNS-SD client's word that its daemon is back, on the engine context: browses and services
// waiting out a back-off start again at once instead of at their next tick.
#ifndef LANPEEK_ENGINE_DAEMON_BACK_H
#define LANPEEK_ENGINE_DAEMON_BACK_H

#include <glib.h>

namespace lanpeek_engine {

// One subscription to the client's word, watched on a context: the engine's below, and the
// singleton's services' on their own thread. Guarded by its owner's lock.
struct DaemonBackWatch {
  int fd = -1;
  GIOChannel *channel = nullptr;
  GSource *watch = nullptr;  // a reference of our own, so that it is ended once only
};
// Without the client's extension nothing is watched and the owner relies on its timers.
// fn(data) runs on context each time the daemon is back; it takes its owner's lock, makes sure
// its source is live, and calls daemon_back_clear before it acts.
void daemon_back_watch_start(DaemonBackWatch *watch, GMainContext *context, GSourceFunc fn,
                             gpointer data);
void daemon_back_clear(const DaemonBackWatch *watch);
// Once nothing polls the descriptor any more (the context's thread has been joined).
void daemon_back_watch_stop(DaemonBackWatch *watch);

// Called with the engine's lifecycle lock and engine_mutex() held, on a new engine context.
// Without the client's extension nothing is watched and the owners rely on their timers.
void daemon_back_watch(GMainContext *context);
// Called with the lifecycle lock held and engine_mutex() not held, once the engine thread has
// been joined: nothing polls the descriptor any more.
void daemon_back_unwatch();

// Called with engine_mutex() held, between acquire and release. fn(owner) runs on the engine
// thread, with engine_mutex() held, each time the daemon is back; it may start requests and
// queue events but not add or forget owners. Forget before the owner goes.
using DaemonBackFn = void (*)(void *owner);
void daemon_back_listen(DaemonBackFn fn, void *owner);
void daemon_back_forget(void *owner);

}  // namespace lanpeek_engine

#endif
