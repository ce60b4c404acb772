// SPDX-License-Identifier: MIT
// Why the DNS-SD daemon cannot be reached, asked of the system bus itself (the library's calls
// only say "not running"), and the wait for it that every command shares.

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "cli.h"

namespace lanpeek_tool {

namespace {

// Explains a failed start and, where waiting can help, repeats it. wait_for_daemon calls the
// caller's start function once through wait_try_cb; only if that asks for more does it add the
// signal and timer sources and enter a main loop. When start reports kDaemonAway, the callback
// asks daemon_problem, which blocks on the bus, for the words to show and whether to give up. Both
// sides share one WaitJob on the stack, whose result tells after the loop how the wait ended.
constexpr const char *kDaemonName = "org.freedesktop.Avahi";
constexpr const char *kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";
constexpr gint kProbeTimeoutMs = 2000;

}  // namespace

DaemonProblem daemon_problem() {
#if LANPEEK_TOOL_DAEMON_ON_BUS
  const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  const std::string address = env != nullptr && *env != '\0' ? env : kDefaultSystemBus;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    return {DaemonProblem::kNoBus,
            "no system D-Bus at " + address + " (" + std::string(error->message) + ")"};
  }
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kDaemonName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  gboolean has_owner = FALSE;
  if (owned != nullptr)
    g_variant_get(owned, "(b)", &has_owner);
  // Only a definite "no owner" ends here. A failed call says nothing about the daemon, so it falls
  // through to the direct call.
  if (owned != nullptr && !has_owner)
    return {DaemonProblem::kNotRunning, "the DNS-SD daemon (avahi-daemon) is not running"};
  // The call above may have filled error, and GLib wants it null before it is passed on again.
  g_clear_error(&error);
  // NO_AUTO_START keeps this probe from launching the daemon it asks about. Any reply proves the
  // daemon can be reached, so the failed start had another cause.
  g_autoptr(GVariant) version = g_dbus_connection_call_sync(
      bus, kDaemonName, "/", "org.freedesktop.Avahi.Server", "GetAPIVersion", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, &error);
  if (version != nullptr)
    return {DaemonProblem::kUnknown, "the DNS-SD daemon is not reachable"};
  g_autofree char *remote = g_dbus_error_get_remote_error(error);
  if (remote != nullptr && (g_str_equal(remote, "org.freedesktop.DBus.Error.AccessDenied") ||
                            g_str_has_suffix(remote, ".AccessDenied"))) {
    return {DaemonProblem::kAccessDenied,
            "access denied: the system bus does not let this user reach the DNS-SD daemon"};
  }
  // Reached when the owner query failed, or when the daemon left the bus between the two calls.
  if (remote != nullptr && g_str_equal(remote, "org.freedesktop.DBus.Error.ServiceUnknown"))
    return {DaemonProblem::kNotRunning, "the DNS-SD daemon (avahi-daemon) is not running"};
  g_dbus_error_strip_remote_error(error);
  return {DaemonProblem::kUnknown,
          "the DNS-SD daemon is not reachable (" + std::string(error->message) + ")"};
#else
  return {DaemonProblem::kUnknown, "the DNS-SD engine could not start"};
#endif
}

namespace {

struct WaitJob {
  StartResult (*start)(void *data, std::string *why);
  void *data;
  GMainLoop *loop;
  // Monotonic time in µs; 0 waits without limit.
  gint64 deadline;
  StartResult result;
  std::string why;
  bool told;
  bool no_wait;
  const char *what;
};

gboolean wait_try_cb(gpointer data) {
  auto *job = static_cast<WaitJob *>(data);
  job->why.clear();
  job->result = job->start(job->data, &job->why);
  if (job->result != StartResult::kDaemonAway) {
    g_main_loop_quit(job->loop);
    return G_SOURCE_REMOVE;
  }
  const DaemonProblem problem = daemon_problem();
  job->why = problem.words;
  // A bus that refuses this user will not change its mind while we wait.
  if (job->no_wait || problem.kind == DaemonProblem::kAccessDenied ||
      (job->deadline != 0 && g_get_monotonic_time() >= job->deadline)) {
    // Replaces kDaemonAway, so that after the loop kDaemonAway can only mean that a signal ended
    // the wait.
    job->result = StartResult::kFailed;
    g_main_loop_quit(job->loop);
    return G_SOURCE_REMOVE;
  }
  if (!job->told) {
    fail("waiting for the DNS-SD daemon to %s: %s (--no-wait: fail instead)", job->what,
         problem.words.c_str());
    job->told = true;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int wait_for_daemon(const Options &o, gint64 deadline, const char *what,
                    StartResult (*start)(void *data, std::string *why), void *data) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  WaitJob job{start, data, loop, deadline, StartResult::kFailed, {}, false, o.no_wait != 0, what};
  if (wait_try_cb(&job) == G_SOURCE_CONTINUE) {
    const guint sources[] = {g_unix_signal_add(SIGINT, quit_cb, loop),
                             g_unix_signal_add(SIGTERM, quit_cb, loop),
                             g_timeout_add(kDaemonRetryMs, wait_try_cb, &job)};
    g_main_loop_run(loop);
    for (guint id : sources) {
      // A try that ended the wait returned G_SOURCE_REMOVE, so its timer is already gone and
      // removing the id again would make GLib complain. After a signal the result is still
      // kDaemonAway and the timer must be removed here.
      if (id != sources[2] || job.result == StartResult::kDaemonAway)
        g_source_remove(id);
    }
    if (job.result == StartResult::kDaemonAway)
      return kExitInterrupted;
  }
  if (job.result == StartResult::kStarted)
    return kExitOk;
  fail("could not %s: %s", what, job.why.c_str());
  return kExitFailure;
}

}  // namespace lanpeek_tool
