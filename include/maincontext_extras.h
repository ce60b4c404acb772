/* SPDX-License-Identifier: MIT */
/**
 * @file maincontext_extras.h
 * @brief Loop threads, and GLib's convenience source calls bound to an explicit GMainContext.
 *
 * GLib's g_idle_add(), g_timeout_add(), g_timeout_add_seconds() and g_io_add_watch() always
 * attach to the global default context. The calls here do the same jobs on the context they
 * are given, and run a GMainLoop in a thread of its own. They keep no state and take no lock
 * of their own: the context's own locking makes them safe from any thread. Callbacks run on
 * whichever thread iterates the context, for a loop thread on that thread.
 *
 * In every call a NULL context means the global default context. The adding calls return the
 * source ID, which only the _to_context removal call (or g_source_remove() on the default
 * context) takes back; 0 means a programming error, reported as a GLib critical, with nothing
 * created and @c notify not called. As with g_source_remove(), an ID may only be removed while
 * its source is alive: forget it once its function has returned FALSE.
 */
#ifndef LANPEEK_MAINCONTEXT_EXTRAS_H
#define LANPEEK_MAINCONTEXT_EXTRAS_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/**
 * @brief Runs @p loop in a new thread named @p name; returns once the loop is dispatching.
 *
 * For a loop on a context of its own, the thread makes that context its thread-default
 * context while the loop runs. A source attached to the loop's context after the return is
 * dispatched by the new thread.
 *
 * @param loop The loop to run; not NULL (fatal assertion). It stays the caller's, as does its
 *             context: both outlive the thread.
 * @param name The thread's name (as g_thread_new() takes it).
 * @return The thread; hand it to stop_main_loop_thread(), which also releases it.
 */
LANPEEK_API GThread *new_main_loop_thread(GMainLoop *loop, const char *name);

/**
 * @brief Makes @p loop quit from inside its own thread, and joins @p thread.
 *
 * The quit is an idle source at G_PRIORITY_DEFAULT_IDLE on the loop's context, so sources of
 * higher priority that are ready run first. Never call it from @p thread itself, nor while
 * holding a lock that a callback on that loop takes: the join would never return.
 *
 * @param loop   The loop that new_main_loop_thread() runs; not NULL (fatal assertion).
 * @param thread What new_main_loop_thread() returned; not NULL (fatal assertion).
 */
LANPEEK_API void stop_main_loop_thread(GMainLoop *loop, GThread *thread);

/**
 * @brief g_idle_add_full() on @p context.
 * @param context  The context to attach to; NULL for the global default context.
 * @param priority The source's priority (G_PRIORITY_DEFAULT_IDLE for GLib's default).
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function and @p notify.
 * @param notify   Called with @p data once the source is destroyed, or NULL.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_idle_add_to_context_full(GMainContext *context, gint priority,
                                             GSourceFunc function, gpointer data,
                                             GDestroyNotify notify);
/**
 * @brief g_idle_add() on @p context, at G_PRIORITY_DEFAULT_IDLE.
 * @param context  The context to attach to; NULL for the global default context.
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_idle_add_to_context(GMainContext *context, GSourceFunc function, gpointer data);
/**
 * @brief g_timeout_add_full() on @p context.
 * @param context  The context to attach to; NULL for the global default context.
 * @param priority The source's priority (G_PRIORITY_DEFAULT for GLib's default).
 * @param interval Milliseconds between calls.
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function and @p notify.
 * @param notify   Called with @p data once the source is destroyed, or NULL.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_timeout_add_to_context_full(GMainContext *context, gint priority,
                                                guint interval, GSourceFunc function, gpointer data,
                                                GDestroyNotify notify);
/**
 * @brief g_timeout_add() on @p context, at G_PRIORITY_DEFAULT.
 * @param context  The context to attach to; NULL for the global default context.
 * @param interval Milliseconds between calls.
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_timeout_add_to_context(GMainContext *context, guint interval,
                                           GSourceFunc function, gpointer data);
/**
 * @brief g_timeout_add_seconds_full() on @p context.
 * @param context  The context to attach to; NULL for the global default context.
 * @param priority The source's priority (G_PRIORITY_DEFAULT for GLib's default).
 * @param interval Seconds between calls (GLib may move the wake-ups within a second).
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function and @p notify.
 * @param notify   Called with @p data once the source is destroyed, or NULL.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_timeout_add_seconds_to_context_full(GMainContext *context, gint priority,
                                                        guint interval, GSourceFunc function,
                                                        gpointer data, GDestroyNotify notify);
/**
 * @brief g_timeout_add_seconds() on @p context, at G_PRIORITY_DEFAULT.
 * @param context  The context to attach to; NULL for the global default context.
 * @param interval Seconds between calls.
 * @param function Called on the thread that iterates @p context; return FALSE to end it.
 * @param data     Passed to @p function.
 * @return The source ID; 0 for a NULL function.
 */
LANPEEK_API guint g_timeout_add_seconds_to_context(GMainContext *context, guint interval,
                                                   GSourceFunc function, gpointer data);
/**
 * @brief g_io_add_watch_full() on @p context.
 * @param context   The context to attach to; NULL for the global default context.
 * @param channel   The channel to watch; the watch holds its own reference to it.
 * @param priority  The source's priority (G_PRIORITY_DEFAULT for GLib's default).
 * @param condition The conditions to watch for.
 * @param function  Called on the thread that iterates @p context; return FALSE to end it.
 * @param data      Passed to @p function and @p notify.
 * @param notify    Called with @p data once the source is destroyed, or NULL.
 * @return The source ID; 0 for a NULL channel.
 */
LANPEEK_API guint g_io_add_watch_to_context_full(GMainContext *context, GIOChannel *channel,
                                                 gint priority, GIOCondition condition,
                                                 GIOFunc function, gpointer data,
                                                 GDestroyNotify notify);
/**
 * @brief g_io_add_watch() on @p context, at G_PRIORITY_DEFAULT.
 * @param context   The context to attach to; NULL for the global default context.
 * @param channel   The channel to watch; the watch holds its own reference to it.
 * @param condition The conditions to watch for.
 * @param function  Called on the thread that iterates @p context; return FALSE to end it.
 * @param data      Passed to @p function.
 * @return The source ID; 0 for a NULL channel.
 */
LANPEEK_API guint g_io_add_watch_to_context(GMainContext *context, GIOChannel *channel,
                                            GIOCondition condition, GIOFunc function,
                                            gpointer data);
/**
 * @brief Destroys the source with ID @p tag in @p context; its notify runs as GLib does.
 * @param context The context that holds the source; NULL for the global default context.
 * @param tag     The ID an adding call returned.
 * @return TRUE when it was found; FALSE (with a GLib critical) when @p tag is 0 or the context
 *         holds no such source.
 */
LANPEEK_API gboolean g_source_remove_from_context(GMainContext *context, guint tag);

LANPEEK_END_DECLS

#endif
