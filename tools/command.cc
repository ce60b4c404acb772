// SPDX-License-Identifier: MIT
// What both lanpeek commands share: checks of their arguments and the main loop that polls.

#include <glib.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "escape.h"
#include "service_type.h"
#include "log_escape.h"

namespace lanpeek_tool {

namespace {

struct LoopJob {
  bool (*poll)(void *data);
  void *data;
  GMainLoop *loop;
};

gboolean poll_cb(gpointer data) {
  auto *job = static_cast<LoopJob *>(data);
  if (!job->poll(job->data))
    g_main_loop_quit(job->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

gboolean quit_cb(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

// Calls poll now and then every interval_ms until it returns false or SIGINT/SIGTERM arrives.
void run_polling(guint interval_ms, bool (*poll)(void *data), void *data) {
  if (!poll(data))
    return;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  LoopJob job{poll, data, loop};
  const guint sources[] = {g_unix_signal_add(SIGINT, quit_cb, loop),
                           g_unix_signal_add(SIGTERM, quit_cb, loop),
                           g_timeout_add(interval_ms, poll_cb, &job)};
  g_main_loop_run(loop);
  for (guint id : sources) g_source_remove(id);
}

int usage_error(const char *command, const char *message) {
  fprintf(stderr, "lanpeek %s: %s\nsee 'lanpeek help %s'\n", command,
          lanpeek_internal::escape_text(message, lanpeek_internal::kKeepBackslash).c_str(),
          command);
  return kExitUsage;
}

gboolean type_option_cb(const char *name, const char *value, gpointer data, GError **error) {
  auto *o = static_cast<Options *>(data);
  if (o->type != nullptr) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s given twice (\"%s\" and \"%s\"): one TYPE only", name, o->type, value);
    return FALSE;
  }
  o->type = g_strdup(value);
  return TRUE;
}

gboolean timeout_option_cb(const char *name, const char *value, gpointer data, GError **error) {
  auto *o = static_cast<Options *>(data);
  char *end = nullptr;
  const double seconds = g_ascii_strtod(value, &end);
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 86400.0 * 365) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s wants a number of seconds above 0, not \"%s\"", name, value);
    return FALSE;
  }
  o->timeout = seconds;
  return TRUE;
}

bool progress_wanted() {
  static const bool tty = isatty(STDERR_FILENO) == 1;
  return tty;
}

namespace {
// The line on the terminal now; empty when there is none.
std::string &progress_shown() {
  static std::string &shown = *new std::string;
  return shown;
}
}  // namespace

void progress(const char *format, ...) {
  if (!progress_wanted())
    return;
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  // One line, rewritten in place and only when it says something new (a serial console
  // takes every byte at its own pace); progress_clear() takes it away before anything else.
  if (progress_shown() == text)
    return;
  progress_shown() = text;
  fprintf(stderr, "\r\033[K%s", text);
  fflush(stderr);
}

void progress_clear() {
  if (!progress_wanted())
    return;
  progress_shown().clear();
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

// Checks -t before anything reaches the daemon, by the rules the library and its backends
// apply; returns -1 when it is valid or absent, else the exit status. A subtype before the
// type ("_printer._sub._http._tcp", RFC 6763 section 7.1) is taken here; the commands say
// which of their forms can use it.
int check_type(const char *command, const char *type) {
  if (!type)
    return -1;
  dnswire::ServiceType parsed;
  if (const char *problem = dnswire::service_type_parse(type, &parsed)) {
    g_autofree char *message =
        g_strdup_printf("invalid service type \"%s\": %s", printable(type).c_str(), problem);
    return usage_error(command, message);
  }
  return -1;
}

bool type_has_subtype(const char *type) {
  dnswire::ServiceType parsed;
  return type != nullptr && dnswire::service_type_parse(type, &parsed) == nullptr &&
         !parsed.subtypes.empty();
}

// Parses argv with context; returns -1 when parsing succeeded, else the exit status.
int parse(GOptionContext *context, int *argc, char ***argv) {
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, argc, argv, &error)) {
    // The program name is "lanpeek COMMAND".
    const char *prgname = g_get_prgname();
    const char *space = prgname != nullptr ? strchr(prgname, ' ') : nullptr;
    return usage_error(space != nullptr ? space + 1 : "help", error->message);
  }
  return -1;
}

}  // namespace lanpeek_tool
