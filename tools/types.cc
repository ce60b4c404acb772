// SPDX-License-Identifier: MIT
// lanpeek discover --types: the service types announced on the LAN (the DNS-SD meta-query
// _services._dns-sd._udp, RFC 6763 section 9), asked of avahi-daemon's type browser over the
// system bus, as the library has no call for it.

#include <gio/gio.h>
#include <glib-unix.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>

#include <set>
#include <string>

#include "cli.h"
#include "escape.h"

namespace lanpeek_tool {

#if LANPEEK_TOOL_DAEMON_ON_BUS

namespace {

constexpr const char *kDaemon = "org.freedesktop.Avahi";
constexpr const char *kTypeBrowser = "org.freedesktop.Avahi.ServiceTypeBrowser";
constexpr gint kCallTimeoutMs = 5000;

struct TypesRun {
  GMainLoop *loop = nullptr;
  GDBusConnection *bus = nullptr;
  guint subscription = 0;
  std::string path;  // the daemon's browser object, once made
  std::set<std::string> types;
  guint settle = 0;
  std::string failure;
  int32_t interface = -1;
};

gboolean types_settled_cb(gpointer data) {
  auto *run = static_cast<TypesRun *>(data);
  run->settle = 0;
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

void restart_settle(TypesRun *run) {
  if (run->settle != 0)
    g_source_remove(run->settle);
  run->settle = g_timeout_add(kSettleUs / 1000, types_settled_cb, run);
}

// Subscribed before the browser is made, so that no early item is missed; items of other
// browsers (another path) are not ours.
void types_signal_cb(GDBusConnection *, const char *, const char *path, const char *,
                     const char *signal, GVariant *parameters, gpointer data) {
  auto *run = static_cast<TypesRun *>(data);
  if (run->path.empty() || run->path != path)
    return;
  if (g_str_equal(signal, "ItemNew") || g_str_equal(signal, "ItemRemove")) {
    gint32 interface = 0, protocol = 0;
    const char *type = nullptr, *domain = nullptr;
    guint32 flags = 0;
    g_variant_get(parameters, "(ii&s&su)", &interface, &protocol, &type, &domain, &flags);
    if (g_str_equal(signal, "ItemNew"))
      run->types.insert(type);
    restart_settle(run);
  } else if (g_str_equal(signal, "Failure")) {
    const char *why = nullptr;
    g_variant_get(parameters, "(&s)", &why);
    run->failure = why;
    g_main_loop_quit(run->loop);
  }
}

struct TypesStart {
  TypesRun *run;
};

// Connects to the bus (again, after a failed try) and subscribes before making the browser.
bool types_connect(TypesRun *run) {
  if (run->bus != nullptr)
    return true;
  const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  run->bus = g_dbus_connection_new_for_address_sync(
      env != nullptr && *env != '\0' ? env : "unix:path=/var/run/dbus/system_bus_socket",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (run->bus == nullptr)
    return false;
  run->subscription = g_dbus_connection_signal_subscribe(
      run->bus, nullptr, kTypeBrowser, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      types_signal_cb, run, nullptr);
  return true;
}

StartResult types_start(void *data, std::string *why) {
  TypesRun *run = static_cast<TypesStart *>(data)->run;
  if (!types_connect(run))
    return StartResult::kDaemonAway;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      run->bus, kDaemon, "/", "org.freedesktop.Avahi.Server", "ServiceTypeBrowserNew",
      g_variant_new("(iisu)", run->interface, -1, "local", 0u), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    if (remote != nullptr && g_str_has_suffix(remote, ".AccessDenied"))
      return StartResult::kDaemonAway;  // the wait says why and does not wait
    if (remote != nullptr && g_str_has_prefix(remote, kDaemon)) {
      g_dbus_error_strip_remote_error(error);
      *why = error->message;
      return StartResult::kFailed;
    }
    return StartResult::kDaemonAway;
  }
  const char *path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  run->path = path;
  return StartResult::kStarted;
}

}  // namespace

int discover_types(const Options &o) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  TypesRun run;
  run.loop = loop;
  if (o.iface != nullptr)
    run.interface = static_cast<int32_t>(if_nametoindex(o.iface));
  TypesStart start{&run};
  const int waited = wait_for_daemon(
      o, g_get_monotonic_time() + static_cast<gint64>(o.timeout * G_USEC_PER_SEC),
      "list service types", types_start, &start);
  int status = waited == kExitInterrupted ? kExitOk : waited;
  if (waited == kExitOk) {
    const guint sources[] = {g_unix_signal_add(SIGINT, quit_cb, loop),
                             g_unix_signal_add(SIGTERM, quit_cb, loop),
                             g_timeout_add(static_cast<guint>(o.timeout * 1000), quit_cb, loop)};
    restart_settle(&run);
    g_main_loop_run(loop);
    for (guint id : sources) g_source_remove(id);
    if (run.settle != 0)
      g_source_remove(run.settle);
    g_autoptr(GVariant) freed = g_dbus_connection_call_sync(
        run.bus, kDaemon, run.path.c_str(), kTypeBrowser, "Free", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    if (!run.failure.empty()) {
      fail("could not list service types: %s", run.failure.c_str());
      status = kExitFailure;
    } else {
      for (const std::string &type : run.types) printf("%s\n", printable(type).c_str());
      fflush(stdout);
    }
  }
  if (run.bus != nullptr) {
    g_dbus_connection_signal_unsubscribe(run.bus, run.subscription);
    g_object_unref(run.bus);
  }
  return status;
}

#else

int discover_types(const Options &) {
  fail("--types needs the DNS-SD daemon; the daemonless build has no type browser");
  return kExitFailure;
}

#endif

}  // namespace lanpeek_tool
