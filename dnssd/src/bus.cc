// SPDX-License-Identifier: MIT
// Service resolvers over GDBus. Each creation is one method call whose reply is awaited in
// parallel with up to kBusMaxPending others; frees are sent flagged as wanting no reply.
//
// The daemon may send a resolver's first signal before the reply that names its object path,
// so the connection subscribes to every resolver signal of the daemon once, and signals for a
// path nobody knows yet are kept while a creation is outstanding, then handed over with the
// reply. A signal counts only when it comes from the unique name that answered the creation:
// a path of a daemon that has since been restarted, or another peer on the bus, is ignored.
//
// The connection's replies and signals are dispatched on a GMainContext owned by the poll
// thread, which runs it whenever the context's wake-up descriptor is readable: everything here
// runs on the poll thread with the poll lock held, as the Avahi callbacks do.

#include "bus.h"

#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <gio/gio.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace lanpeek_dnssd {

struct BusResolver {
  Binding *owner;
  GDBusConnection *connection;  // a reference: the one the creation went out on
  std::string path;             // empty until the creation's reply
  std::string daemon;           // the unique name that answered
};

namespace {

constexpr const char *kService = "org.freedesktop.Avahi";
constexpr const char *kResolverInterface = "org.freedesktop.Avahi.ServiceResolver";
// Signals kept for paths not known yet; a daemon sends at most a few per creation.
constexpr size_t kMaxEarlySignals = 4 * kBusMaxPending;
// Runs of the context per wake-up before the poll's other sources get their turn.
constexpr unsigned kDispatchesPerWake = 256;

struct Early {
  std::string daemon, member;
  GVariant *parameters;  // a reference
};

// All of it the poll thread's, with the poll lock held; never destroyed (the poll thread
// outlives static destruction at exit).
GMainContext *s_context = nullptr;
GDBusConnection *s_connection = nullptr;
guint s_subscription = 0;
unsigned s_pending = 0;
std::unordered_map<std::string, BusResolver *> &by_path() {
  static auto *map = new std::unordered_map<std::string, BusResolver *>;
  return *map;
}
// Signals per path not known yet.
std::unordered_map<std::string, std::vector<Early>> &early() {
  static auto *map = new std::unordered_map<std::string, std::vector<Early>>;
  return *map;
}
size_t s_early_count = 0;

// Called with the poll lock held.
void clear_early() {
  for (auto &[path, signals] : early()) {
    for (Early &e : signals) g_variant_unref(e.parameters);
  }
  early().clear();
  s_early_count = 0;
}

struct ErrorName {
  const char *suffix;
  int code;
};
constexpr ErrorName kErrors[] = {
    {"TimeoutError", AVAHI_ERR_TIMEOUT},
    {"TooManyObjectsError", AVAHI_ERR_TOO_MANY_OBJECTS},
    {"TooManyClientsError", AVAHI_ERR_TOO_MANY_CLIENTS},
    {"NotFoundError", AVAHI_ERR_NOT_FOUND},
    {"BadStateError", AVAHI_ERR_BAD_STATE},
    {"NoMemoryError", AVAHI_ERR_NO_MEMORY},
    {"AccessDeniedError", AVAHI_ERR_ACCESS_DENIED},
    {"InvalidServiceNameError", AVAHI_ERR_INVALID_SERVICE_NAME},
    {"InvalidServiceTypeError", AVAHI_ERR_INVALID_SERVICE_TYPE},
    {"InvalidDomainNameError", AVAHI_ERR_INVALID_DOMAIN_NAME},
    {"InvalidInterfaceError", AVAHI_ERR_INVALID_INTERFACE},
    {"InvalidProtocolError", AVAHI_ERR_INVALID_PROTOCOL},
    {"InvalidFlagsError", AVAHI_ERR_INVALID_FLAGS},
    {"NoNetworkError", AVAHI_ERR_NO_NETWORK},
    {"DisconnectedError", AVAHI_ERR_DISCONNECTED},
};

// Avahi's error code for the name of a D-Bus error; a name of another service (the bus's own,
// when the daemon went away) is a lost connection to the daemon.
int avahi_error_of(const char *name) {
  const size_t prefix = strlen(kService);
  if (name == nullptr || strncmp(name, kService, prefix) != 0 || name[prefix] != '.')
    return AVAHI_ERR_DISCONNECTED;
  for (const ErrorName &e : kErrors) {
    if (strcmp(name + prefix + 1, e.suffix) == 0)
      return e.code;
  }
  return AVAHI_ERR_FAILURE;
}

int avahi_error_of(GError *error) {
  gchar *remote = g_dbus_error_get_remote_error(error);
  const int code = avahi_error_of(remote);
  g_free(remote);
  return code;
}

// Called with the poll lock held.
void send_free(GDBusConnection *connection, const std::string &daemon, const std::string &path) {
  GDBusMessage *message =
      g_dbus_message_new_method_call(daemon.c_str(), path.c_str(), kResolverInterface, "Free");
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);
}

void destroy(BusResolver *r) {
  g_object_unref(r->connection);
  delete r;
}

// The TXT items as dns_sd.h's length-prefixed strings, in the order they were published;
// empty when they do not fit one.
// The daemon sends the items last first.
std::string wire_txt(GVariant *items) {
  std::string wire;
  for (gsize i = g_variant_n_children(items); i-- > 0;) {
    GVariant *item = g_variant_get_child_value(items, i);
    gsize size = 0;
    const void *data = g_variant_get_fixed_array(item, &size, 1);
    if (size > 255 || wire.size() + 1 + size > 0xFFFF) {
      g_variant_unref(item);
      return {};
    }
    wire += static_cast<char>(size);
    wire.append(static_cast<const char *>(data), size);
    g_variant_unref(item);
  }
  return wire;
}

// Called with the poll lock held.
void deliver(BusResolver *r, const std::string &member, GVariant *parameters) {
  if (r->owner == nullptr)
    return;
  if (member == "Found" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(iissssisqaayu)"))) {
    gint32 interface, protocol, aprotocol;
    const char *name, *type, *domain, *host, *address;
    guint16 port;
    guint32 flags;
    GVariant *txt = nullptr;
    g_variant_get(parameters, "(ii&s&s&s&si&sq@aayu)", &interface, &protocol, &name, &type, &domain,
                  &host, &aprotocol, &address, &port, &txt, &flags);
    AvahiAddress parsed;
    const bool has_address =
        *address != '\0' && avahi_address_parse(address, AVAHI_PROTO_UNSPEC, &parsed) != nullptr;
    bus_resolver_found(r->owner, interface, name, type, domain, host,
                       has_address ? &parsed : nullptr, port, wire_txt(txt));
    g_variant_unref(txt);
  } else if (member == "Failure" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const char *error;
    g_variant_get(parameters, "(&s)", &error);
    bus_resolver_failed(r->owner, avahi_error_of(error));
  }
}

// On the poll thread, with the poll lock held (inside bus_dispatch).
void on_signal(GDBusConnection *connection, const char *sender, const char *path, const char *,
               const char *member, GVariant *parameters, gpointer) {
  if (connection != s_connection || sender == nullptr)
    return;
  if (auto it = by_path().find(path); it != by_path().end()) {
    if (it->second->connection == connection && it->second->daemon == sender)
      deliver(it->second, member, parameters);
    return;
  }
  if (s_pending == 0 || s_early_count >= kMaxEarlySignals)
    return;
  early()[path].push_back({sender, member, g_variant_ref(parameters)});
  ++s_early_count;
}

// On the poll thread, with the poll lock held (inside bus_dispatch).
void on_created(GObject *source, GAsyncResult *result, gpointer data) {
  auto *r = static_cast<BusResolver *>(data);
  --s_pending;
  GError *error = nullptr;
  GDBusMessage *reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
  int code = AVAHI_OK;
  const char *path = nullptr;
  if (reply == nullptr || g_dbus_message_to_gerror(reply, &error)) {
    code = avahi_error_of(error);
    g_clear_error(&error);
  } else {
    GVariant *body = g_dbus_message_get_body(reply);
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)")) &&
        g_dbus_message_get_sender(reply) != nullptr) {
      g_variant_get(body, "(&o)", &path);
    } else {
      code = AVAHI_ERR_INVALID_OBJECT;
    }
  }
  if (code != AVAHI_OK) {
    if (r->owner != nullptr)
      bus_resolver_created(r->owner, code);
    destroy(r);
  } else if (r->owner == nullptr) {
    // Let go of while its creation was on the way.
    send_free(r->connection, g_dbus_message_get_sender(reply), path);
    destroy(r);
  } else {
    r->path = path;
    r->daemon = g_dbus_message_get_sender(reply);
    by_path()[r->path] = r;
    bus_resolver_created(r->owner, AVAHI_OK);
    if (auto it = early().find(r->path); it != early().end()) {
      std::vector<Early> signals = std::move(it->second);
      early().erase(it);
      s_early_count -= signals.size();
      for (Early &e : signals) {
        if (e.daemon == r->daemon)
          deliver(r, e.member, e.parameters);
        g_variant_unref(e.parameters);
      }
    }
  }
  if (reply != nullptr)
    g_object_unref(reply);
  // With no creation outstanding, what is left was meant for no object of ours.
  if (s_pending == 0)
    clear_early();
}

// A connection to the system bus that is open, made when there is none. Called with the poll
// lock held.
GDBusConnection *connection() {
  if (s_connection != nullptr && !g_dbus_connection_is_closed(s_connection))
    return s_connection;
  if (s_connection != nullptr) {
    // The bus went away. Resolvers made on it are gone with it; their owners hear of it
    // from the client.
    g_dbus_connection_signal_unsubscribe(s_connection, s_subscription);
    g_clear_object(&s_connection);
    clear_early();
  }
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address != nullptr) {
    s_connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (s_connection == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "lanpeek-dnssd: no D-Bus connection of its own: %s",
          error != nullptr ? error->message : "no address");
    g_clear_error(&error);
    return nullptr;
  }
  s_subscription = g_dbus_connection_signal_subscribe(
      s_connection, kService, kResolverInterface, nullptr, nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  return s_connection;
}

// On the poll thread, with the poll lock held, when the context's wake-up is readable.
void context_ready(AvahiWatch *, int, AvahiWatchEvent, void *) {
  bus_dispatch();
}

}  // namespace

void bus_attach(const AvahiPoll *api) {
  s_context = g_main_context_new();
  g_main_context_push_thread_default(s_context);
  // The descriptors an idle context polls: its wake-up, which another thread signals when it
  // attaches a source (the connection's worker does, for every reply and signal).
  gint priority = 0, timeout = 0;
  GPollFD fds[4];
  g_main_context_prepare(s_context, &priority);
  const gint n = g_main_context_query(s_context, priority, &timeout, fds, G_N_ELEMENTS(fds));
  g_main_context_check(s_context, priority, fds, 0);
  for (gint i = 0; i < n && i < static_cast<gint>(G_N_ELEMENTS(fds)); ++i)
    api->watch_new(api, fds[i].fd, AVAHI_WATCH_IN, context_ready, nullptr);
}

unsigned bus_pending() {
  return s_pending;
}

BusResolver *bus_resolver_new(Binding *owner, int interface, const char *name, const char *type,
                              const char *domain, uint32_t flags) {
#ifndef LANPEEK_DNSSD_PIPELINED
  // Not built in yet: a second connection beside the client's breaks the promise of one
  // connection and one per-client object limit.
  return nullptr;
#endif
  if (s_context == nullptr || s_pending >= kBusMaxPending)
    return nullptr;
  GDBusConnection *bus = connection();
  if (bus == nullptr)
    return nullptr;
  GDBusMessage *message = g_dbus_message_new_method_call(
      kService, "/", "org.freedesktop.Avahi.Server", "ServiceResolverNew");
  g_dbus_message_set_body(
      message, g_variant_new("(iisssiu)", interface, AVAHI_PROTO_UNSPEC, name, type,
                             domain != nullptr ? domain : "", AVAHI_PROTO_UNSPEC, flags));
  auto *r = new BusResolver{owner, G_DBUS_CONNECTION(g_object_ref(bus)), {}, {}};
  ++s_pending;
  // No time-out: the bus answers for a daemon that goes away, and the client ends a
  // resolver the daemon never ends.
  g_dbus_connection_send_message_with_reply(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                            nullptr, nullptr, on_created, r);
  g_object_unref(message);
  // A failure to send is answered on this thread, which no other thread wakes for.
  g_main_context_wakeup(s_context);
  return r;
}

void bus_resolver_free(BusResolver *r) {
  r->owner = nullptr;
  if (r->path.empty())
    return;  // freed once its creation is answered
  if (auto it = by_path().find(r->path); it != by_path().end() && it->second == r)
    by_path().erase(it);
  send_free(r->connection, r->daemon, r->path);
  destroy(r);
}

void bus_dispatch() {
  if (s_context == nullptr)
    return;
  for (unsigned i = 0; i < kDispatchesPerWake; ++i) {
    if (!g_main_context_iteration(s_context, FALSE))
      return;
  }
  g_main_context_wakeup(s_context);
}

}  // namespace lanpeek_dnssd
