// SPDX-License-Identifier: MIT
// The engine's per-peer timers (refresh, expiry, resolve and address deadlines) on one queue
// behind one GLib source, instead of a source each: with thousands of peers GLib's walk over
// every source at each wake-up was a fifth of the engine thread's time. The calls behave as
// g_timeout_add_seconds_to_context's: whole seconds, rounded as GLib rounds them so that
// timers of the same second wake the thread once; a callback returning G_SOURCE_CONTINUE
// runs again after its interval.
#ifndef LANPEEK_ENGINE_TIMERS_H
#define LANPEEK_ENGINE_TIMERS_H

#include <glib.h>

#include <cstdint>

namespace lanpeek_engine {

// The queue's source goes on the context (one at a time); detach drops every timer left,
// once the context's thread has stopped.
void timers_attach(GMainContext *context);
void timers_detach();

// Safe from any thread. The id is never 0 and never one of GLib's (its top bit is set).
guint timers_add(guint seconds, GSourceFunc fn, gpointer data);
bool timers_is_timer(guint id);
// A timer whose callback is running, or waits for a lock, does not run again; that callback
// finds timers_current_cancelled() true.
void timers_remove(guint id);
// From a timer callback: true when its timer was removed since it came due.
bool timers_current_cancelled();
// Timers armed, for tests.
size_t timers_pending();

// The clock the queue reads (g_get_monotonic_time unless set), for tests; nullptr restores it.
// The queue looks at a test clock again at each call.
void timers_set_clock(int64_t (*now_us)());

}  // namespace lanpeek_engine

#endif
