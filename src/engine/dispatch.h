// SPDX-License-Identifier: MIT
// Delivery of a handle's events on the caller's GMainContext. Producers (the engine thread,
// with engine_mutex() held) only queue; the callbacks run from an idle source on the
// caller's context with no library lock held.
#ifndef LANPEEK_ENGINE_DISPATCH_H
#define LANPEEK_ENGINE_DISPATCH_H

#include <glib.h>

#include <functional>

namespace lanpeek_engine {

struct Dispatcher;

// context NULL means the thread-default context of the calling thread.
Dispatcher *dispatcher_new(GMainContext *context);
// Queues fn to run on the dispatcher's context. Dropped (and destroyed at once) after close.
// Takes only the dispatcher's own lock, so it may be called with any library lock held.
void dispatcher_post(Dispatcher *dispatcher, std::function<void()> fn);
// After it returns no queued or running fn is left, unless the caller is itself inside one of
// this dispatcher's fns (that one finishes; nothing after it runs). Releases the dispatcher.
// Must be called with no library lock held, since it may wait for a running callback.
void dispatcher_close(Dispatcher *dispatcher);

}  // namespace lanpeek_engine

#endif
