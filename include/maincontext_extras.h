/* Loop threads and sources bound to an explicit GMainContext. */
#ifndef LANPEEK_MAINCONTEXT_EXTRAS_H
#define LANPEEK_MAINCONTEXT_EXTRAS_H

#include <glib.h>

#include "lanpeek_export.h"

LANPEEK_BEGIN_DECLS

/* Runs loop in a new thread named name; returns once the loop is dispatching there. */
LANPEEK_API GThread *new_main_loop_thread(GMainLoop *loop, const char *name);
/* Quits loop from inside its own thread and joins thread. Never call it from that thread. */
LANPEEK_API void stop_main_loop_thread(GMainLoop *loop, GThread *thread);

/* GLib's convenience calls, attaching to context (NULL: the global default context). */
LANPEEK_API guint g_idle_add_to_context_full(GMainContext *context, gint priority,
                                             GSourceFunc function, gpointer data,
                                             GDestroyNotify notify);
LANPEEK_API guint g_idle_add_to_context(GMainContext *context, GSourceFunc function,
                                        gpointer data);
LANPEEK_API guint g_timeout_add_to_context_full(GMainContext *context, gint priority,
                                                guint interval, GSourceFunc function,
                                                gpointer data, GDestroyNotify notify);
LANPEEK_API guint g_timeout_add_to_context(GMainContext *context, guint interval,
                                           GSourceFunc function, gpointer data);
LANPEEK_API guint g_timeout_add_seconds_to_context_full(GMainContext *context, gint priority,
                                                        guint interval, GSourceFunc function,
                                                        gpointer data, GDestroyNotify notify);
LANPEEK_API guint g_timeout_add_seconds_to_context(GMainContext *context, guint interval,
                                                   GSourceFunc function, gpointer data);
LANPEEK_API guint g_io_add_watch_to_context_full(GMainContext *context, GIOChannel *channel,
                                                 gint priority, GIOCondition condition,
                                                 GIOFunc function, gpointer data,
                                                 GDestroyNotify notify);
LANPEEK_API guint g_io_add_watch_to_context(GMainContext *context, GIOChannel *channel,
                                            GIOCondition condition, GIOFunc function,
                                            gpointer data);
LANPEEK_API gboolean g_source_remove_from_context(GMainContext *context, guint tag);

LANPEEK_END_DECLS

#endif
