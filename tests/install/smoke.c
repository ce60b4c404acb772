/* SPDX-License-Identifier: MIT */
/* The library's smallest real use, in C99: a loop thread with a timer on its own context. */
#include <maincontext_extras.h>
#include <stdio.h>

enum { kTicks = 3 };

typedef struct {
  GMutex mutex;
  GCond cond;
  int ticks;
  GThread *ran_on;
} Smoke;

static gboolean on_tick(gpointer data) {
  Smoke *smoke = data;
  gboolean again;
  g_mutex_lock(&smoke->mutex);
  smoke->ticks++;
  smoke->ran_on = g_thread_self();
  again = smoke->ticks < kTicks;
  g_cond_signal(&smoke->cond);
  g_mutex_unlock(&smoke->mutex);
  return again;
}

static gboolean never(gpointer data) {
  (void)data;
  return G_SOURCE_REMOVE;
}

int main(void) {
  Smoke smoke = {0};
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  GThread *thread;
  gint64 deadline;
  int ticks;
  guint parked;

  g_mutex_init(&smoke.mutex);
  g_cond_init(&smoke.cond);
  thread = new_main_loop_thread(loop, "smoke");
  parked = g_timeout_add_seconds_to_context(context, 3600, never, NULL);
  g_timeout_add_to_context(context, 10, on_tick, &smoke);

  deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&smoke.mutex);
  while (smoke.ticks < kTicks && g_cond_wait_until(&smoke.cond, &smoke.mutex, deadline)) {
  }
  ticks = smoke.ticks;
  g_mutex_unlock(&smoke.mutex);

  if (!g_source_remove_from_context(context, parked))
    ticks = -1;
  stop_main_loop_thread(loop, thread);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  g_cond_clear(&smoke.cond);
  g_mutex_clear(&smoke.mutex);

  if (ticks != kTicks || smoke.ran_on != thread) {
    fprintf(stderr, "smoke: expected %d timer ticks on the loop thread, saw %d\n", kTicks, ticks);
    return 1;
  }
  printf("smoke: a loop thread ran %d timer ticks and stopped\n", ticks);
  return 0;
}
