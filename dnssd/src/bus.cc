// SPDX-License-Identifier: MIT
// The daemon's objects over one libdbus connection, driven by the poll thread. libdbus, not
// GDBus: it runs no thread of its own (the client stays at one thread whatever the LAN), and
// its descriptor and timers plug into the poll as watches, so replies and signals are handled
// where the client's state lives, under the poll lock.
//
// A creation is one method call whose reply is awaited in parallel with up to kBusMaxPending
// others. The daemon may send an object's first signal before the reply that names its path,
// so signals for a path nobody knows yet are kept while a creation is outstanding, then handed
// over with the reply. A signal counts only when it comes from the unique name that answered
// the creation: a path of a daemon that has since been restarted, or another peer on the bus
// posing as the daemon, is ignored.

#include "bus.h"
#include "bus_seam.h"

#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lanpeek_dnssd {

struct BusObject {
  Binding *owner;
  BusKind kind;
  DBusConnection *connection;  // a reference: the one the creation went out on
  std::string path;            // empty until the creation's reply
  std::string daemon;          // the unique name that answered; empty once it went away
  unsigned refs = 1;           // the owner's, and one per call awaiting its reply
};

namespace {

constexpr const char *kService = "org.freedesktop.Avahi";
constexpr const char *kServer = "org.freedesktop.Avahi.Server";
// The daemon's answers while a connection is being opened; a daemon slower than this is
// taken as one that is not there yet, and its name's owner change brings it in later.
constexpr int kOpenTimeoutMs = 5000;
// Signals kept for paths not known yet; a daemon sends at most a few per creation.
constexpr size_t kMaxEarlySignals = 4 * kBusMaxPending;
// Messages handled per turn of the poll before its other sources get theirs.
constexpr unsigned kDispatchesPerTurn = 256;

const char *interface_of(BusKind kind) {
  switch (kind) {
    case BusKind::service_browser:
      return "org.freedesktop.Avahi.ServiceBrowser";
    case BusKind::service_resolver:
      return "org.freedesktop.Avahi.ServiceResolver";
    case BusKind::record_browser:
      return "org.freedesktop.Avahi.RecordBrowser";
    case BusKind::entry_group:
      return "org.freedesktop.Avahi.EntryGroup";
    case BusKind::resolve_call:
      break;  // a call of the server's, with no object of its own
  }
  return "";
}

// All of it guarded by the poll lock; the containers are never destroyed (the poll thread
// outlives static destruction at exit).
const AvahiPoll *s_api = nullptr;
DBusConnection *s_connection = nullptr;
AvahiTimeout *s_dispatch = nullptr;
bool s_dispatch_due = false;                  // every update of s_dispatch wakes the poll once more
std::string &s_daemon = *new std::string;     // the daemon's unique name, empty if none
std::string &s_host_name = *new std::string;  // its host name, once known
int s_state = AVAHI_SERVER_INVALID;
unsigned s_pending = 0;
unsigned s_resolve_calls = 0;  // of s_pending
unsigned s_generation = 0;     // of s_connection: answers of an older one are not counted
std::unordered_map<std::string, BusObject *> &s_by_path =
    *new std::unordered_map<std::string, BusObject *>;
std::unordered_map<std::string, std::vector<DBusMessage *>> &s_early =
    *new std::unordered_map<std::string, std::vector<DBusMessage *>>;
size_t s_early_count = 0;
// Objects let go of while their creation was on the way: the daemon may hold them already, so
// the client counts them until their Free goes out or they are known to be gone.
std::unordered_set<BusObject *> &s_unsettled = *new std::unordered_set<BusObject *>;
// The test seam (bus_seam.h): no connection; calls awaiting a reply are kept for the test to
// answer, and what would go out without one goes nowhere.
struct Pending;
bool s_seam = false;
std::vector<Pending *> &s_seam_awaited = *new std::vector<Pending *>;

// Called with the poll lock held.
void clear_early() {
  for (auto &[path, signals] : s_early) {
    for (DBusMessage *m : signals) dbus_message_unref(m);
  }
  s_early.clear();
  s_early_count = 0;
}

// Called with the poll lock held.
void unref(BusObject *o) {
  if (--o->refs > 0)
    return;
  if (o->connection != nullptr)
    dbus_connection_unref(o->connection);
  delete o;
}

// Called with the poll lock held.
void send_free(BusObject *o) {
  if (o->path.empty() || o->daemon.empty() || o->daemon != s_daemon ||
      o->connection != s_connection || o->connection == nullptr) {
    return;  // gone with its daemon or its connection (or the seam's, with none)
  }
  DBusMessage *m = dbus_message_new_method_call(o->daemon.c_str(), o->path.c_str(),
                                                interface_of(o->kind), "Free");
  if (m == nullptr)
    return;
  dbus_message_set_no_reply(m, TRUE);
  dbus_connection_send(o->connection, m, nullptr);
  dbus_message_unref(m);
}

// A call's context while its reply is awaited.
struct Pending {
  BusObject *object;  // null: a call of the connection's own (state, host name)
  int tag;
  unsigned generation;
  void (*own)(DBusMessage *reply);  // the handler of an own call
};

int error_of_reply(DBusMessage *reply) {
  if (reply == nullptr)
    return AVAHI_ERR_DISCONNECTED;
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR)
    return bus_error_code(dbus_message_get_error_name(reply));
  return AVAHI_OK;
}

// Called with the poll lock held.
void deliver_early(BusObject *o) {
  auto it = s_early.find(o->path);
  if (it == s_early.end())
    return;
  std::vector<DBusMessage *> signals = std::move(it->second);
  s_early.erase(it);
  s_early_count -= signals.size();
  for (DBusMessage *m : signals) {
    const char *sender = dbus_message_get_sender(m);
    if (o->owner != nullptr && sender != nullptr && o->daemon == sender &&
        dbus_message_has_interface(m, interface_of(o->kind))) {
      bus_object_signal(o->owner, dbus_message_get_member(m), m);
    }
    dbus_message_unref(m);
  }
}

// The reply to a creation. Called with the poll lock held.
void creation_answered(BusObject *o, DBusMessage *reply) {
  int code = error_of_reply(reply);
  const char *path = nullptr;
  const char *sender = reply != nullptr ? dbus_message_get_sender(reply) : nullptr;
  if (code == AVAHI_OK &&
      (sender == nullptr ||
       !dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))) {
    code = AVAHI_ERR_INVALID_OBJECT;
  }
  if (code == AVAHI_OK && s_daemon != sender)
    code = AVAHI_ERR_DISCONNECTED;  // answered by a daemon that has gone since
  if (code != AVAHI_OK) {
    if (o->owner != nullptr) {
      Binding *owner = o->owner;
      o->owner = nullptr;
      --o->refs;  // the owner's: it must not free the object
      bus_object_created(owner, code);
    } else if (s_unsettled.erase(o) == 1) {
      bus_object_settled(o->kind);  // never made
    }
    return;
  }
  o->path = path;
  o->daemon = sender;
  if (o->owner == nullptr) {
    // Let go of while its creation was on the way.
    send_free(o);
    if (s_unsettled.erase(o) == 1)
      bus_object_settled(o->kind);
    return;
  }
  s_by_path[o->path] = o;
  bus_object_created(o->owner, AVAHI_OK);
  deliver_early(o);
}

// The reply to a resolve call, which ends the daemon's resolver. Called with the poll lock held.
void resolve_call_answered(BusObject *o, DBusMessage *reply) {
  int code = error_of_reply(reply);
  const char *sender = reply != nullptr ? dbus_message_get_sender(reply) : nullptr;
  if (code == AVAHI_OK && (sender == nullptr || s_daemon != sender))
    code = AVAHI_ERR_DISCONNECTED;  // answered by a daemon that has gone since
  if (o->owner == nullptr) {
    // Let go of while the daemon resolved: it counted the resolver until now.
    if (s_unsettled.erase(o) == 1)
      bus_object_settled(o->kind);
    return;
  }
  Binding *owner = o->owner;
  o->owner = nullptr;
  --o->refs;  // the owner's: it must not free the object
  bus_object_resolved(owner, code, code == AVAHI_OK ? reply : nullptr);
}

void ask_state();
void ask_host_name();

// The reply to a call, or nullptr when it is lost. Called with the poll lock held, on the
// poll thread.
void reply_arrived(Pending *p, DBusMessage *reply) {
  const bool resolve_call = p->object != nullptr && p->object->kind == BusKind::resolve_call;
  if (p->generation == s_generation) {
    --s_pending;
    if (resolve_call && p->tag < 0)
      --s_resolve_calls;
  }
  if (p->own != nullptr) {
    if (p->generation == s_generation)
      p->own(reply);
  } else if (p->tag < 0 && resolve_call) {
    resolve_call_answered(p->object, reply);
  } else if (p->tag < 0) {
    creation_answered(p->object, reply);
    // The daemon sends an object's early signals right before the reply that names it, and
    // a connection's messages keep their order: what is still kept belongs to no object of
    // ours (one freed already, another client's).
    clear_early();
  } else if (p->object->owner != nullptr) {
    bus_call_answered(p->object->owner, p->tag, error_of_reply(reply));
  }
}

// Called with the poll lock held, on the poll thread.
void pending_done(DBusPendingCall *call, void *data) {
  DBusMessage *reply = dbus_pending_call_steal_reply(call);
  reply_arrived(static_cast<Pending *>(data), reply);
  if (reply != nullptr)
    dbus_message_unref(reply);
}

void pending_free(void *data) {
  auto *p = static_cast<Pending *>(data);
  if (p->object != nullptr)
    unref(p->object);
  delete p;
}

// Sends call (not taking it) and awaits its reply. Called with the poll lock held.
bool send_awaited(DBusMessage *call, Pending *p) {
  if (s_seam) {
    p->generation = s_generation;
    if (p->object != nullptr)
      ++p->object->refs;
    ++s_pending;
    s_seam_awaited.push_back(p);
    return true;
  }
  DBusPendingCall *pending = nullptr;
  if (!dbus_connection_send_with_reply(s_connection, call, &pending, DBUS_TIMEOUT_INFINITE) ||
      pending == nullptr) {
    return false;
  }
  p->generation = s_generation;
  if (p->object != nullptr)
    ++p->object->refs;
  ++s_pending;
  if (!dbus_pending_call_set_notify(pending, pending_done, p, pending_free)) {
    // Out of memory: the reply is lost, and so is its place.
    --s_pending;
    if (p->object != nullptr)
      --p->object->refs;
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return false;
  }
  dbus_pending_call_unref(pending);
  return true;
}

// Called with the poll lock held.
void publish_state(int state) {
  s_state = state;
  bus_daemon_changed();
}

void state_answered(DBusMessage *reply) {
  int32_t state = AVAHI_SERVER_INVALID;
  if (error_of_reply(reply) == AVAHI_OK &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &state, DBUS_TYPE_INVALID)) {
    // Running only once the host name is known too, which registrations take.
    if (s_host_name.empty() && state != AVAHI_SERVER_FAILURE) {
      ask_host_name();
      s_state = state;
      return;
    }
    publish_state(state);
  }
}

void host_name_answered(DBusMessage *reply) {
  const char *name = nullptr;
  if (error_of_reply(reply) == AVAHI_OK &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    s_host_name = name;
    bus_daemon_changed();
  }
}

// Called with the poll lock held.
void ask(const char *method, void (*handler)(DBusMessage *)) {
  if ((s_connection == nullptr && !s_seam) || s_daemon.empty())
    return;
  DBusMessage *m = dbus_message_new_method_call(s_daemon.c_str(), "/", kServer, method);
  if (m == nullptr)
    return;
  auto *p = new Pending{nullptr, 0, 0, handler};
  if (!send_awaited(m, p))
    delete p;
  dbus_message_unref(m);
}

void ask_state() {
  ask("GetState", state_answered);
}
void ask_host_name() {
  ask("GetHostName", host_name_answered);
}

// Every object of the daemon that went is dead: its signals will not come, its frees go
// nowhere. Called with the poll lock held.
void daemon_gone() {
  for (auto &[path, o] : s_by_path) o->daemon.clear();
  s_by_path.clear();
  // Whatever it made for us went with it.
  for (BusObject *o : std::vector<BusObject *>(s_unsettled.begin(), s_unsettled.end()))
    bus_object_settled(o->kind);
  s_unsettled.clear();
  clear_early();
  s_daemon.clear();
  s_host_name.clear();
  publish_state(AVAHI_SERVER_INVALID);
}

// Called with the poll lock held, on the poll thread.
void on_signal(DBusMessage *m) {
  const char *sender = dbus_message_get_sender(m);
  const char *path = dbus_message_get_path(m);
  if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
    daemon_gone();
    return;
  }
  if (sender == nullptr || path == nullptr)
    return;
  if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    const char *name, *old_owner, *new_owner;
    if (strcmp(sender, DBUS_SERVICE_DBUS) != 0 ||
        !dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
        strcmp(name, kService) != 0) {
      return;
    }
    if (!s_daemon.empty())
      daemon_gone();
    // The daemon's calls are addressed to its owner: anything but a unique name would make
    // every one of them a malformed message, which libdbus aborts on.
    if (new_owner[0] == ':' && dbus_validate_bus_name(new_owner, nullptr)) {
      s_daemon = new_owner;
      ask_state();
    }
    return;
  }
  if (s_daemon != sender)
    return;
  if (strcmp(path, "/") == 0) {
    int32_t state;
    const char *error;
    if (dbus_message_is_signal(m, kServer, "StateChanged") &&
        dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &state, DBUS_TYPE_STRING, &error,
                              DBUS_TYPE_INVALID)) {
      // A host name conflict renames the host: registrations ask again.
      if (state == AVAHI_SERVER_REGISTERING || state == AVAHI_SERVER_COLLISION)
        ask_host_name();
      publish_state(state);
    }
    return;
  }
  if (auto it = s_by_path.find(path); it != s_by_path.end()) {
    BusObject *o = it->second;
    if (o->owner != nullptr && dbus_message_has_interface(m, interface_of(o->kind)))
      bus_object_signal(o->owner, dbus_message_get_member(m), m);
    return;
  }
  if (s_pending == 0 || s_early_count >= kMaxEarlySignals)
    return;
  s_early[path].push_back(dbus_message_ref(m));
  ++s_early_count;
}

DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *) {
  if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL)
    on_signal(m);
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// ---- the connection on the poll --------------------------------------------------------------

// Has the poll dispatch what the connection has read on its next turn.
// Called with the poll lock held.
void dispatch_soon() {
  if (s_dispatch == nullptr || s_dispatch_due)
    return;
  s_dispatch_due = true;
  struct timeval now = {0, 0};
  s_api->timeout_update(s_dispatch, &now);
}

// On the poll thread, with the poll lock held.
void dispatch(AvahiTimeout *, void *) {
  s_dispatch_due = false;
  if (s_connection == nullptr)
    return;
  DBusConnection *c = dbus_connection_ref(s_connection);
  for (unsigned i = 0; i < kDispatchesPerTurn; ++i) {
    if (dbus_connection_dispatch(c) != DBUS_DISPATCH_DATA_REMAINS)
      break;
  }
  if (c == s_connection && dbus_connection_get_dispatch_status(c) == DBUS_DISPATCH_DATA_REMAINS)
    dispatch_soon();
  dbus_connection_unref(c);
}

void dispatch_status(DBusConnection *c, DBusDispatchStatus status, void *) {
  if (c == s_connection && status == DBUS_DISPATCH_DATA_REMAINS)
    dispatch_soon();
}

AvahiWatchEvent watch_events(DBusWatch *w) {
  if (!dbus_watch_get_enabled(w))
    return AvahiWatchEvent(0);
  const unsigned flags = dbus_watch_get_flags(w);
  return AvahiWatchEvent(((flags & DBUS_WATCH_READABLE) ? AVAHI_WATCH_IN : 0) |
                         ((flags & DBUS_WATCH_WRITABLE) ? AVAHI_WATCH_OUT : 0));
}

void watch_ready(AvahiWatch *, int, AvahiWatchEvent event, void *data) {
  const unsigned flags = ((event & AVAHI_WATCH_IN) ? DBUS_WATCH_READABLE : 0) |
                         ((event & AVAHI_WATCH_OUT) ? DBUS_WATCH_WRITABLE : 0) |
                         ((event & AVAHI_WATCH_ERR) ? DBUS_WATCH_ERROR : 0) |
                         ((event & AVAHI_WATCH_HUP) ? DBUS_WATCH_HANGUP : 0);
  dbus_watch_handle(static_cast<DBusWatch *>(data), flags);
  dispatch_soon();
}

dbus_bool_t watch_add(DBusWatch *w, void *) {
  AvahiWatch *a =
      s_api->watch_new(s_api, dbus_watch_get_unix_fd(w), watch_events(w), watch_ready, w);
  if (a == nullptr)
    return FALSE;
  dbus_watch_set_data(w, a, nullptr);
  return TRUE;
}

void watch_remove(DBusWatch *w, void *) {
  if (auto *a = static_cast<AvahiWatch *>(dbus_watch_get_data(w)); a != nullptr)
    s_api->watch_free(a);
  dbus_watch_set_data(w, nullptr, nullptr);
}

void watch_toggled(DBusWatch *w, void *) {
  if (auto *a = static_cast<AvahiWatch *>(dbus_watch_get_data(w)); a != nullptr)
    s_api->watch_update(a, watch_events(w));
}

void timer_arm(AvahiTimeout *a, DBusTimeout *t) {
  struct timeval when;
  avahi_elapse_time(&when, dbus_timeout_get_interval(t), 0);
  s_api->timeout_update(a, dbus_timeout_get_enabled(t) ? &when : nullptr);
}

void timer_ready(AvahiTimeout *a, void *data) {
  auto *t = static_cast<DBusTimeout *>(data);
  // Re-armed first: libdbus's timers repeat until removed, which handling may do.
  timer_arm(a, t);
  dbus_timeout_handle(t);
}

dbus_bool_t timer_add(DBusTimeout *t, void *) {
  AvahiTimeout *a = s_api->timeout_new(s_api, nullptr, timer_ready, t);
  if (a == nullptr)
    return FALSE;
  dbus_timeout_set_data(t, a, nullptr);
  timer_arm(a, t);
  return TRUE;
}

void timer_remove(DBusTimeout *t, void *) {
  if (auto *a = static_cast<AvahiTimeout *>(dbus_timeout_get_data(t)); a != nullptr)
    s_api->timeout_free(a);
  dbus_timeout_set_data(t, nullptr, nullptr);
}

void timer_toggled(DBusTimeout *t, void *) {
  if (auto *a = static_cast<AvahiTimeout *>(dbus_timeout_get_data(t)); a != nullptr)
    timer_arm(a, t);
}

// Called with the poll lock held.
void close_connection() {
  if (s_connection == nullptr)
    return;
  if (!s_daemon.empty())
    daemon_gone();
  ++s_generation;  // what is still awaited on it is not counted any more
  s_pending = 0;
  s_resolve_calls = 0;
  dbus_connection_remove_filter(s_connection, filter, nullptr);
  dbus_connection_set_dispatch_status_function(s_connection, nullptr, nullptr, nullptr);
  dbus_connection_close(s_connection);
  dbus_connection_set_watch_functions(s_connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(s_connection, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_unref(s_connection);
  s_connection = nullptr;
}

// A blocking call on a connection not yet on the poll; the reply or nullptr.
DBusMessage *call_now(DBusConnection *c, const char *destination, const char *path,
                      const char *interface, const char *method, const char *argument) {
  DBusMessage *m = dbus_message_new_method_call(destination, path, interface, method);
  if (m == nullptr)
    return nullptr;
  if (argument != nullptr)
    dbus_message_append_args(m, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, m, kOpenTimeoutMs, nullptr);
  dbus_message_unref(m);
  return reply;
}

// What the daemon says of itself, asked while the connection is opened.
// Called with the poll lock held.
void learn_daemon(DBusConnection *c) {
  DBusMessage *reply =
      call_now(c, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner", kService);
  const char *owner = nullptr;
  if (reply != nullptr &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
    s_daemon = owner;
  }
  if (reply != nullptr)
    dbus_message_unref(reply);
  if (s_daemon.empty())
    return;
  int32_t state = AVAHI_SERVER_INVALID;
  if ((reply = call_now(c, s_daemon.c_str(), "/", kServer, "GetState", nullptr)) != nullptr) {
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &state, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
  }
  const char *name = nullptr;
  if ((reply = call_now(c, s_daemon.c_str(), "/", kServer, "GetHostName", nullptr)) != nullptr) {
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
      s_host_name = name;
    dbus_message_unref(reply);
  }
  s_state = s_host_name.empty() ? AVAHI_SERVER_INVALID : state;
}

}  // namespace

bool bus_open(const AvahiPoll *api) {
  s_api = api;
  if (s_seam)
    return true;
  if (s_connection != nullptr && dbus_connection_get_is_connected(s_connection))
    return true;
  close_connection();
  if (s_dispatch == nullptr)
    s_dispatch = api->timeout_new(api, nullptr, dispatch, nullptr);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (c == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  // Every signal the daemon sends, whatever its object, and its name changing hands; both
  // rules follow the name, so a restarted daemon is covered without a new subscription.
  dbus_bus_add_match(c, "type='signal',sender='org.freedesktop.Avahi'", &error);
  if (!dbus_error_is_set(&error)) {
    dbus_bus_add_match(c,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                       "DBus',member='NameOwnerChanged',arg0='org.freedesktop.Avahi'",
                       &error);
  }
  if (dbus_error_is_set(&error) || !dbus_connection_add_filter(c, filter, nullptr, nullptr)) {
    dbus_error_free(&error);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return false;
  }
  s_connection = c;
  ++s_generation;
  s_pending = 0;
  s_resolve_calls = 0;
  learn_daemon(c);
  if (!dbus_connection_set_watch_functions(c, watch_add, watch_remove, watch_toggled, nullptr,
                                           nullptr) ||
      !dbus_connection_set_timeout_functions(c, timer_add, timer_remove, timer_toggled, nullptr,
                                             nullptr)) {
    close_connection();
    return false;
  }
  dbus_connection_set_dispatch_status_function(c, dispatch_status, nullptr, nullptr);
  // A daemon too busy to answer in time (a start-up, a flood of records) is there all the
  // same: asked again without waiting, it is taken for running once it answers, not for
  // absent until its next change of state.
  if (!s_daemon.empty() && s_state == AVAHI_SERVER_INVALID)
    ask_state();
  // What came while the daemon was asked (its signals, a name change) waits in the queue.
  dispatch_soon();
  return true;
}

void bus_close_if_lost() {
  if (s_connection != nullptr && !dbus_connection_get_is_connected(s_connection))
    close_connection();
}

bool bus_connected() {
  return s_seam || (s_connection != nullptr && dbus_connection_get_is_connected(s_connection));
}

bool bus_daemon_running() {
  return (s_connection != nullptr || s_seam) && !s_daemon.empty() && !s_host_name.empty() &&
         (s_state == AVAHI_SERVER_RUNNING || s_state == AVAHI_SERVER_REGISTERING ||
          s_state == AVAHI_SERVER_COLLISION);
}

const std::string &bus_host_name() {
  return s_host_name;
}

unsigned bus_pending() {
  return s_pending;
}

unsigned bus_resolve_calls() {
  return s_resolve_calls;
}

DBusMessage *bus_server_call(const char *method) {
  if (s_daemon.empty())
    return nullptr;
  return dbus_message_new_method_call(s_daemon.c_str(), "/", kServer, method);
}

BusObject *bus_object_new(Binding *owner, BusKind kind, DBusMessage *call) {
  if (call == nullptr)
    return nullptr;
  BusObject *o = nullptr;
  if ((s_connection != nullptr || s_seam) && s_pending < kBusMaxPending && !s_daemon.empty()) {
    o = new BusObject{owner, kind, s_seam ? nullptr : dbus_connection_ref(s_connection), {}, {}};
    auto *p = new Pending{o, -1, 0, nullptr};
    if (!send_awaited(call, p)) {
      delete p;
      unref(o);
      o = nullptr;
    } else if (kind == BusKind::resolve_call) {
      ++s_resolve_calls;
    }
  }
  dbus_message_unref(call);
  return o;
}

bool bus_object_free(BusObject *o) {
  o->owner = nullptr;
  bool settled = true;
  if (!o->path.empty()) {
    if (auto it = s_by_path.find(o->path); it != s_by_path.end() && it->second == o)
      s_by_path.erase(it);
    send_free(o);
  } else if (o->refs > 1 && o->connection == s_connection && !s_daemon.empty()) {
    // Its creation is still on the way to the daemon that is there now.
    s_unsettled.insert(o);
    settled = false;
  }
  unref(o);  // one still awaiting its creation's reply is freed once that comes
  return settled;
}

DBusMessage *bus_object_call(BusObject *o, const char *method) {
  if (o->path.empty() || o->daemon.empty())
    return nullptr;
  return dbus_message_new_method_call(o->daemon.c_str(), o->path.c_str(), interface_of(o->kind),
                                      method);
}

bool bus_object_send(BusObject *o, DBusMessage *call, int tag, bool want_reply) {
  bool sent = false;
  if (o->connection == s_connection && o->daemon == s_daemon) {
    if (want_reply) {
      auto *p = new Pending{o, tag, 0, nullptr};
      sent = send_awaited(call, p);
      if (!sent)
        delete p;
    } else {
      dbus_message_set_no_reply(call, TRUE);
      sent = o->connection == nullptr || dbus_connection_send(o->connection, call, nullptr);
    }
  }
  dbus_message_unref(call);
  return sent;
}

}  // namespace lanpeek_dnssd

// ---- the test seam ---------------------------------------------------------------------------

namespace lanpeek_dnssd {

void bus_seam_attach(const char *daemon, const char *host_name) {
  s_seam = true;
  s_daemon = daemon;
  s_host_name = host_name;
  s_state = AVAHI_SERVER_RUNNING;
}

unsigned bus_seam_awaited() {
  return static_cast<unsigned>(s_seam_awaited.size());
}

void bus_seam_answer(unsigned index, DBusMessage *reply) {
  if (index >= s_seam_awaited.size())
    return;
  Pending *p = s_seam_awaited[index];
  s_seam_awaited.erase(s_seam_awaited.begin() + index);
  reply_arrived(p, reply);
  pending_free(p);
}

void bus_seam_signal(DBusMessage *m) {
  filter(nullptr, m, nullptr);
}

void bus_seam_forget_early() {
  clear_early();
}

}  // namespace lanpeek_dnssd
