/* SPDX-License-Identifier: MIT */
/* service: announce a service on a port of its own, follow what happens to its name, and
 * update its TXT record while it runs.
 *
 *   service NAME [PORT [SECONDS]]  type _kelo-video._tcp, default port 8080, 10 seconds
 *
 * Every 2 seconds the TXT entry "seq" counts up, in place. Exits 0 when the service was
 * registered (under NAME or, when another device has it, as "NAME (2)"), 1 otherwise.
 */
#include <lanpeek_browser.h>
#include <stdio.h>
#include <stdlib.h>

struct run {
  GMainLoop *loop;
  lanpeek_service *service;
  int registered;
  int seq;
};

/* Runs on the thread-default context of the thread that called lanpeek_service_new. */
static void on_state(lanpeek_service *service, lanpeek_service_state state, const char *name,
                     void *user_data) {
  struct run *run = user_data;
  (void)service;
  switch (state) {
    case LANPEEK_SERVICE_REGISTERED:
      printf("service: registered as %s\n", name);
      run->registered = 1;
      break;
    case LANPEEK_SERVICE_RENAMED:
      /* Peers see the new name from now on. */
      printf("service: renamed to %s (the name was taken)\n", name);
      run->registered = 1;
      break;
    case LANPEEK_SERVICE_CONFLICT:
      /* Only with options.no_rename: the service is withdrawn. */
      printf("service: %s is taken\n", name);
      g_main_loop_quit(run->loop);
      break;
    case LANPEEK_SERVICE_DAEMON_DOWN:
      printf("service: the daemon went away; registered again when it returns\n");
      break;
    case LANPEEK_SERVICE_FAILED:
      /* Only in a unicast domain (lanpeek_update.h): the DNS server refused the update. */
      printf("service: %s was refused\n", name);
      g_main_loop_quit(run->loop);
      break;
  }
  fflush(stdout);
}

static gboolean next_txt(gpointer data) {
  struct run *run = data;
  char seq[16];
  g_snprintf(seq, sizeof seq, "seq=%d", ++run->seq);
  const char *txt[] = {"macaddress=02005E102030", "product=Example Box", seq, NULL};
  GError *error = NULL;
  /* Replaces the record in place: no withdrawal, no new name, no waiting. */
  if (!lanpeek_service_set_txt(run->service, txt, &error)) {
    fprintf(stderr, "service: %s\n", error->message);
    g_error_free(error);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer data) {
  g_main_loop_quit(data);
  return G_SOURCE_CONTINUE; /* removed below */
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: service NAME [PORT [SECONDS]]\n");
    return 2;
  }
  int port = argc > 2 ? atoi(argv[2]) : 8080;
  int seconds = argc > 3 ? atoi(argv[3]) : 10;
  if (port < 1 || port > 65535) {
    fprintf(stderr, "service: PORT must be 1 to 65535\n");
    return 2;
  }
  struct run run = {g_main_loop_new(NULL, FALSE), NULL, 0, 0};
  /* A locally administered MAC, so that lanpeek_discover() lists it too. */
  const char *txt[] = {"macaddress=02005E102030", "product=Example Box", "seq=0", NULL};
  GError *error = NULL;
  run.service =
      lanpeek_service_new(argv[1], "_kelo-video._tcp", (uint16_t)port, txt,
                          NULL /* rename on a conflict, all interfaces */,
                          NULL /* this thread's default context */, on_state, &run, &error);
  if (!run.service) {
    fprintf(stderr, "service: %s (%s)\n", error->message, lanpeek_strerror(error->code));
    g_error_free(error);
    g_main_loop_unref(run.loop);
    return 1;
  }
  guint update = g_timeout_add_seconds(2, next_txt, &run);
  guint timer = g_timeout_add_seconds(seconds > 0 ? (guint)seconds : 1, quit, run.loop);
  g_main_loop_run(run.loop);
  g_source_remove(update);
  g_source_remove(timer);
  lanpeek_service_free(run.service); /* withdraws it; no callback runs once it returns */
  g_main_loop_unref(run.loop);
  return run.registered ? 0 : 1;
}
