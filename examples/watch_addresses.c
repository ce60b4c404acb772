/* SPDX-License-Identifier: MIT */
/* watch_addresses: wait until an IPv4 or IPv6 address is added to the active network device.
 *
 *   watch_addresses [SECONDS]      default 30
 *
 * Prints one line per event. Exits 0 after the first event, 1 when none came in time.
 */
#include <address_change.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static GMutex s_mutex;
static GCond s_cond;
static int s_events;

/* Runs on the network library's event thread: keep it short, and share state under a lock. */
static void on_address_added(void) {
  g_mutex_lock(&s_mutex);
  s_events++;
  g_cond_signal(&s_cond);
  g_mutex_unlock(&s_mutex);
}

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 30;
  int events;

  if (!subscribe_address_changed(on_address_added)) {
    unsubscribe_address_changed(); /* one of the two may be in force */
    fprintf(stderr, "watch_addresses: no active network device to watch\n");
    return 1;
  }
  /* The subscription is in force now: tell whoever waits for it. */
  printf("watch_addresses: watching\n");
  fflush(stdout);

  gint64 deadline = g_get_monotonic_time() + (gint64)seconds * G_TIME_SPAN_SECOND;
  g_mutex_lock(&s_mutex);
  while (s_events == 0 && g_cond_wait_until(&s_cond, &s_mutex, deadline)) {
  }
  events = s_events;
  g_mutex_unlock(&s_mutex);

  /* Waits for a callback that is running right now, so call it without our lock held. */
  unsubscribe_address_changed();
  if (events == 0) {
    fprintf(stderr, "watch_addresses: no address added within %d seconds\n", seconds);
    return 1;
  }
  printf("watch_addresses: %d address event(s)\n", events);
  return 0;
}
