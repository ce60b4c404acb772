/* SPDX-License-Identifier: MIT */
/* browse: follow every instance of a DNS-SD service type as events, delivered on a
 * GMainContext of the program's own.
 *
 *   browse [TYPE [SECONDS]]        default _kelo-video._tcp, 10 seconds
 *
 * Prints a line per event while it runs, then how many peers are known at the end. Exits 0
 * when at least one peer was added, 1 when none was or browsing could not start.
 */
#include <lanpeek_browser.h>
#include <maincontext_extras.h>
#include <stdio.h>
#include <stdlib.h>

struct run {
  GMainLoop *loop;
  int added;
  const lanpeek_peer *first; /* kept past its callback with lanpeek_peer_ref */
};

static void print_peer(const char *what, const lanpeek_peer *peer) {
  /* Routable addresses come first; either list may be empty, never NULL. */
  const char *address = peer->ipv4[0] ? peer->ipv4[0] : peer->ipv6[0] ? peer->ipv6[0] : "-";
  printf("%s %s  %s:%u  %s  %s\n", what, peer->name, peer->host, (unsigned)peer->port, address,
         peer->product ? peer->product : "-");
}

/* Runs on the context given to lanpeek_browser_new, here the thread that runs the loop. */
static void on_event(lanpeek_browser *browser, lanpeek_event event, const lanpeek_peer *peer,
                     void *user_data) {
  struct run *run = user_data;
  (void)browser;
  switch (event) {
    case LANPEEK_EVENT_ADDED:
      print_peer("added", peer);
      run->added++;
      if (!run->first)
        run->first = lanpeek_peer_ref(peer); /* the view is only lent for the callback */
      break;
    case LANPEEK_EVENT_CHANGED:
      print_peer("changed", peer);
      break;
    case LANPEEK_EVENT_REMOVED:
      print_peer("removed", peer);
      break;
    case LANPEEK_EVENT_DAEMON_DOWN:
      printf("daemon down: the peers stay until it returns\n");
      break;
    case LANPEEK_EVENT_DAEMON_UP:
      printf("daemon up: peers it does not report again are removed\n");
      break;
  }
  fflush(stdout);
}

static gboolean quit(gpointer data) {
  g_main_loop_quit(data);
  return G_SOURCE_CONTINUE; /* removed below */
}

int main(int argc, char **argv) {
  const char *type = argc > 1 ? argv[1] : "_kelo-video._tcp";
  int seconds = argc > 2 ? atoi(argv[2]) : 10;
  GMainContext *context = g_main_context_new();
  struct run run = {g_main_loop_new(context, FALSE), 0, NULL};

  lanpeek_browser_options options;
  lanpeek_browser_options_init(&options); /* every instance, both families, all interfaces */
  options.type = type;
  GError *error = NULL;
  lanpeek_browser *browser = lanpeek_browser_new(&options, context, on_event, &run, &error);
  if (!browser) {
    fprintf(stderr, "browse: %s (%s)\n", error->message, lanpeek_strerror(error->code));
    g_error_free(error);
    g_main_loop_unref(run.loop);
    g_main_context_unref(context);
    return 1;
  }
  guint timer =
      g_timeout_add_seconds_to_context(context, seconds > 0 ? (guint)seconds : 1, quit, run.loop);
  g_main_loop_run(run.loop); /* the events arrive here, one callback at a time */
  g_source_remove_from_context(context, timer);

  size_t n = 0;
  const lanpeek_peer **peers = lanpeek_browser_peers(browser, &n);
  printf("browse: %zu peer(s) known\n", n);
  lanpeek_browser_peers_free(peers);
  if (run.first) {
    printf("browse: the first added was %s\n", run.first->name);
    lanpeek_peer_unref(run.first);
  }
  /* No callback runs once it returns; events still queued on the context are dropped. */
  lanpeek_browser_free(browser);
  g_main_loop_unref(run.loop);
  g_main_context_unref(context);
  return run.added > 0 ? 0 : 1;
}
