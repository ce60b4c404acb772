// SPDX-License-Identifier: MIT
// The daemon's D-Bus calls against a make-believe daemon on a private bus of the test's own:
// signals that beat the reply naming their object, a peer on the bus posing as the daemon,
// refusals, frees of objects still being made, the cap on awaited replies, and the daemon's
// name leaving and coming back.

#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "bus_seam.h"
#include "private_bus.h"

namespace lanpeek_dnssd {

struct Binding {
  std::vector<std::string> events;
};

void bus_object_created(Binding *b, int error) {
  b->events.push_back("created " + std::to_string(error));
}
void bus_object_signal(Binding *b, const char *member, DBusMessage *m) {
  if (strcmp(member, "Failure") == 0) {
    const char *name = nullptr;
    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    b->events.push_back("failed " + std::to_string(bus_error_code(name)));
    return;
  }
  ASSERT_STREQ(member, "Found");
  ASSERT_TRUE(dbus_message_has_signature(m, "iissssisqaayu"));
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  std::vector<std::string> text;
  uint16_t port = 0;
  for (int i = 0; i < 9; ++i, dbus_message_iter_next(&it)) {
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
      const char *v;
      dbus_message_iter_get_basic(&it, &v);
      text.push_back(v);
    } else if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT16) {
      dbus_message_iter_get_basic(&it, &port);
    }
  }
  // name, type, domain, host, address
  b->events.push_back("found " + text[0] + " " + text[3] + " " + text[4] + " " +
                      std::to_string(port) + " " + bus_read_txt(&it));
}
void bus_call_answered(Binding *b, int tag, int error) {
  b->events.push_back("answered " + std::to_string(tag) + " " + std::to_string(error));
}
void bus_object_resolved(Binding *b, int error, DBusMessage *reply) {
  b->events.push_back("resolved " + std::to_string(error) +
                      (reply != nullptr && dbus_message_has_signature(reply, "iissssisqaayu")
                           ? " with the answer"
                           : ""));
}
std::atomic<unsigned> s_changes{0};
void bus_daemon_changed() {
  ++s_changes;
}
unsigned s_settled = 0;
void bus_object_settled(BusKind) {
  ++s_settled;
}

}  // namespace lanpeek_dnssd

namespace {

using namespace lanpeek_dnssd;

const char *kServerXml =
    "<node><interface name='org.freedesktop.Avahi.Server'><method name='ServiceResolverNew'>"
    "<arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='ResolveService'>"
    "<arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='in'/><arg type='i' direction='out'/><arg type='i' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='i' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='q' direction='out'/><arg type='aay' direction='out'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetState'><arg type='i' direction='out'/></method>"
    "<method name='GetHostName'><arg type='s' direction='out'/></method></interface>"
    "<interface name='org.freedesktop.Avahi.ServiceResolver'><method name='Free'/>"
    "</interface></node>";

// The daemon's part, on a thread and a connection of its own. What a resolver does depends on
// its service name: "early" signals before its reply, "late" after it, "fail" reports a
// time-out, "full" is refused, "slow" is answered only on release().
struct FakeDaemon {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  GDBusConnection *daemon = nullptr, *intruder = nullptr;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> frees;             // guarded by mutex
  std::vector<GDBusMethodInvocation *> held;  // the daemon thread's
  std::atomic<unsigned> held_count{0};
  std::atomic<bool> registered{false};
  std::atomic<int> busy_state_answers{0};  // GetState calls answered with an error first
  std::atomic<unsigned> state_asks{0};
  unsigned next = 0;  // the daemon thread's

  static GDBusConnection *connect(const std::string &address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  static GVariant *answer() {
    GVariantBuilder wire;
    g_variant_builder_init(&wire, G_VARIANT_TYPE("aay"));
    for (const char *item : {"b=2", "a=1"}) {  // the daemon's order: last published first
      g_variant_builder_add_value(
          &wire, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item, strlen(item), 1));
    }
    return g_variant_new("(iissssisqaayu)", 2, 0, "early", "_x._tcp", "local", "cam.local", 0,
                         "198.18.0.7", 8080, &wire, 0u);
  }

  void found(const char *sender, const std::string &path) {
    g_dbus_connection_emit_signal(daemon, sender, path.c_str(),
                                  "org.freedesktop.Avahi.ServiceResolver", "Found", answer(),
                                  nullptr);
  }

  static void call(GDBusConnection *, const char *sender, const char *path, const char *,
                   const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                   gpointer data) {
    auto *d = static_cast<FakeDaemon *>(data);
    if (strcmp(method, "Free") == 0) {
      std::lock_guard lock(d->mutex);
      d->frees.push_back(path);
      g_object_unref(invocation);
      return;
    }
    if (strcmp(method, "GetState") == 0) {
      ++d->state_asks;
      if (d->busy_state_answers > 0) {
        --d->busy_state_answers;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                   "too busy");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", AVAHI_SERVER_RUNNING));
      return;
    }
    if (strcmp(method, "GetHostName") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "fakehost"));
      return;
    }
    const char *name;
    g_variant_get_child(parameters, 2, "&s", &name);
    const std::string what = name;
    const std::string object = "/Client1/ServiceResolver" + std::to_string(++d->next);
    if (what == "full") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Avahi.TooManyObjectsError", "Too many objects");
      return;
    }
    if (what == "slow") {
      d->held.push_back(invocation);
      ++d->held_count;
      return;
    }
    if (strcmp(method, "ResolveService") == 0) {
      g_dbus_method_invocation_return_value(invocation, answer());
      return;
    }
    if (what == "early") {
      // Someone else on the bus first, posing as the daemon with a failure.
      g_dbus_connection_emit_signal(
          d->intruder, sender, object.c_str(), "org.freedesktop.Avahi.ServiceResolver", "Failure",
          g_variant_new("(s)", "org.freedesktop.Avahi.TimeoutError"), nullptr);
      g_dbus_connection_flush_sync(d->intruder, nullptr, nullptr);
      d->found(sender, object);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", object.c_str()));
    if (what == "late")
      d->found(sender, object);
    if (what == "fail") {
      g_dbus_connection_emit_signal(
          d->daemon, sender, object.c_str(), "org.freedesktop.Avahi.ServiceResolver", "Failure",
          g_variant_new("(s)", "org.freedesktop.Avahi.TimeoutError"), nullptr);
    }
  }

  void start(const std::string &address) {
    daemon = connect(address);
    intruder = connect(address);
    ASSERT_NE(daemon, nullptr);
    ASSERT_NE(intruder, nullptr);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(daemon, "/", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      for (unsigned i = 1; i <= 400; ++i) {
        const std::string path = "/Client1/ServiceResolver" + std::to_string(i);
        g_dbus_connection_register_object(daemon, path.c_str(), info->interfaces[1], &vtable, this,
                                          nullptr, nullptr);
      }
      registered = true;
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    // The name only once calls to it find their objects.
    while (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    GVariant *owned = g_dbus_connection_call_sync(
        daemon, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Avahi", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
  }

  void release() {
    g_main_context_invoke(
        context,
        [](gpointer data) {
          auto *d = static_cast<FakeDaemon *>(data);
          for (GDBusMethodInvocation *i : d->held) {
            const std::string path = "/Client1/ServiceResolver" + std::to_string(++d->next);
            g_dbus_method_invocation_return_value(
                i, strcmp(g_dbus_method_invocation_get_method_name(i), "ResolveService") == 0
                       ? answer()
                       : g_variant_new("(o)", path.c_str()));
          }
          d->held.clear();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::vector<std::string> freed() {
    std::lock_guard lock(mutex);
    return frees;
  }

  void stop() {
    if (info == nullptr)
      return;
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    for (GDBusMethodInvocation *i : held) g_object_unref(i);  // never answered
    held.clear();
    // Gone from the bus, so that the next test's daemon can take the name.
    for (GDBusConnection *c : {daemon, intruder}) {
      if (c != nullptr) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
    }
    daemon = intruder = nullptr;
    g_dbus_node_info_unref(info);
    info = nullptr;
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

class BusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { private_bus::start(&s_address, &s_pid); }
  static void TearDownTestSuite() { private_bus::stop(s_pid); }

  void SetUp() override {
    // One poll and one connection for the process; each test's daemon takes the name anew,
    // and the connection follows it there.
    if (poll_ == nullptr)
      poll_ = avahi_simple_poll_new();
    daemon_.start(s_address);
    ASSERT_TRUE(bus_open(avahi_simple_poll_get(poll_)));
    ASSERT_TRUE(run_until([] { return bus_daemon_running(); }));
    EXPECT_EQ(bus_host_name(), "fakehost");
  }
  void TearDown() override { daemon_.stop(); }

  // Runs the poll until done() or 5 s have passed.
  template <typename F>
  bool run_until(F done) {
    for (int i = 0; i < 500 && !done(); ++i) avahi_simple_poll_iterate(poll_, 10);
    return done();
  }

  static inline std::string s_address;
  static inline int s_pid = 0;
  static inline AvahiSimplePoll *poll_ = nullptr;
  FakeDaemon daemon_;
};

// A resolver, or with kind resolve_call the one-call resolve: both take the same arguments.
BusObject *resolve_object(Binding *owner, BusKind kind, int interface, const char *name) {
  DBusMessage *m =
      bus_server_call(kind == BusKind::resolve_call ? "ResolveService" : "ServiceResolverNew");
  if (m == nullptr)
    return nullptr;
  const int32_t unspec = AVAHI_PROTO_UNSPEC;
  const char *type = "_x._tcp", *domain = "";
  const uint32_t flags = 0;
  dbus_message_append_args(m, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &unspec,
                           DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING,
                           &domain, DBUS_TYPE_INT32, &unspec, DBUS_TYPE_UINT32, &flags,
                           DBUS_TYPE_INVALID);
  return bus_object_new(owner, kind, m);
}

BusObject *resolver_new(Binding *owner, int interface, const char *name) {
  return resolve_object(owner, BusKind::service_resolver, interface, name);
}

TEST_F(BusTest, EventsReachTheirResolverWhenEverTheyComeAndOnlyFromTheDaemon) {
  struct Case {
    const char *name;
    std::vector<std::string> events;
  } cases[] = {
      {"early",
       {"created 0",
        "found early cam.local 198.18.0.7 8080 \x03"
        "a=1\x03"
        "b=2"}},
      {"late",
       {"created 0",
        "found early cam.local 198.18.0.7 8080 \x03"
        "a=1\x03"
        "b=2"}},
      {"fail", {"created 0", "failed " + std::to_string(AVAHI_ERR_TIMEOUT)}},
      {"full", {"created " + std::to_string(AVAHI_ERR_TOO_MANY_OBJECTS)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    BusObject *r = resolver_new(&b, 2, c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(run_until([&] { return b.events.size() >= c.events.size(); }));
    // Whatever else was on its way has arrived too.
    for (int i = 0; i < 20; ++i) avahi_simple_poll_iterate(poll_, 5);
    EXPECT_EQ(b.events, c.events);
    if (b.events.front() == "created 0")
      bus_object_free(r);
  }
}

TEST_F(BusTest, RepliesAreAwaitedInParallelUpToTheCapAndALateFreeStillReachesTheDaemon) {
  std::vector<Binding> owners(kBusMaxPending + 1);
  std::vector<BusObject *> resolvers;
  for (Binding &b : owners) resolvers.push_back(resolver_new(&b, 0, "slow"));
  EXPECT_EQ(bus_pending(), kBusMaxPending);
  EXPECT_EQ(resolvers.back(), nullptr);  // the caller waits for room
  resolvers.pop_back();
  // Half are let go of before the daemon has answered: the daemon holds them until their Free
  // goes out, so they are not settled before.
  const unsigned settled = s_settled;
  for (size_t i = 0; i < resolvers.size(); i += 2) EXPECT_FALSE(bus_object_free(resolvers[i]));
  EXPECT_TRUE(run_until([&] { return daemon_.held_count == kBusMaxPending; }));
  EXPECT_EQ(s_settled, settled);
  daemon_.release();
  EXPECT_TRUE(run_until([&] { return bus_pending() == 0; }));
  EXPECT_TRUE(run_until([&] { return daemon_.freed().size() == kBusMaxPending / 2; }));
  EXPECT_EQ(s_settled, settled + kBusMaxPending / 2);
  for (size_t i = 0; i < resolvers.size(); ++i) {
    EXPECT_EQ(owners[i].events,
              i % 2 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"created 0"});
  }
  for (size_t i = 1; i < resolvers.size(); i += 2) EXPECT_TRUE(bus_object_free(resolvers[i]));
  EXPECT_TRUE(run_until([&] { return daemon_.freed().size() == kBusMaxPending; }));
  EXPECT_EQ(s_settled, settled + kBusMaxPending / 2);
}

BusObject *resolve_call(Binding *owner, const char *name) {
  return resolve_object(owner, BusKind::resolve_call, AVAHI_IF_UNSPEC, name);
}

// A resolve call holds the daemon's resolver and a reply slot until the daemon answers, and
// then nothing: no path, no Free. One let go of before is settled only by that answer.
TEST_F(BusTest, AResolveCallIsItsAnswerAndCountsUntilTheDaemonGivesIt) {
  struct Case {
    const char *name;
    std::string event;
  } cases[] = {
      {"cam", "resolved 0 with the answer"},
      {"full", "resolved " + std::to_string(AVAHI_ERR_TOO_MANY_OBJECTS)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    ASSERT_NE(resolve_call(&b, c.name), nullptr);
    EXPECT_TRUE(run_until([&] { return !b.events.empty(); }));
    EXPECT_EQ(b.events, std::vector<std::string>{c.event});
  }
  Binding gone, kept;
  BusObject *early = resolve_call(&gone, "slow");
  ASSERT_NE(resolve_call(&kept, "slow"), nullptr);
  EXPECT_TRUE(run_until([&] { return daemon_.held_count == 2; }));
  EXPECT_EQ(bus_pending(), 2u);
  const unsigned settled = s_settled;
  EXPECT_FALSE(bus_object_free(early));
  for (int i = 0; i < 20; ++i) avahi_simple_poll_iterate(poll_, 5);
  EXPECT_EQ(s_settled, settled);
  daemon_.release();
  EXPECT_TRUE(run_until([&] { return bus_pending() == 0; }));
  EXPECT_EQ(s_settled, settled + 1);
  EXPECT_EQ(gone.events, std::vector<std::string>{});
  EXPECT_EQ(kept.events, std::vector<std::string>{"resolved 0 with the answer"});
  for (int i = 0; i < 20; ++i) avahi_simple_poll_iterate(poll_, 5);
  EXPECT_EQ(daemon_.freed(), std::vector<std::string>{});
}

TEST_F(BusTest, TheDaemonGoingAndComingBackIsFollowedAndItsObjectsDieWithIt) {
  Binding b;
  BusObject *r = resolver_new(&b, 0, "late");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(run_until([&] { return b.events.size() == 2; }));
  // One let go of while the daemon has not answered its creation is settled when the daemon
  // goes, which takes the object with it.
  Binding unanswered;
  BusObject *slow = resolver_new(&unanswered, 0, "slow");
  ASSERT_NE(slow, nullptr);
  EXPECT_TRUE(run_until([&] { return daemon_.held_count == 1; }));
  EXPECT_FALSE(bus_object_free(slow));
  const unsigned before = s_changes, settled = s_settled;
  daemon_.stop();
  EXPECT_TRUE(run_until([] { return !bus_daemon_running(); }));
  EXPECT_GT(s_changes.load(), before);
  EXPECT_EQ(s_settled, settled + 1);
  EXPECT_EQ(bus_server_call("GetState"), nullptr);
  // Its resolver went with it: freeing it sends nothing to the next daemon.
  bus_object_free(r);
  FakeDaemon next;
  next.start(s_address);
  EXPECT_TRUE(run_until([] { return bus_daemon_running(); }));
  for (int i = 0; i < 20; ++i) avahi_simple_poll_iterate(poll_, 5);
  EXPECT_EQ(next.freed(), std::vector<std::string>{});
  Binding again;
  BusObject *r2 = resolver_new(&again, 0, "late");
  ASSERT_NE(r2, nullptr);
  EXPECT_TRUE(run_until([&] { return again.events.size() == 2; }));
  EXPECT_EQ(again.events.front(), "created 0");
  bus_object_free(r2);
  EXPECT_TRUE(run_until([&] { return next.freed().size() == 1; }));
  next.stop();
}

// What a registration sends is what the daemon publishes: items in wire order, an empty item
// left out (the daemon refuses a record that holds one); what a resolver reports comes back in
// wire order from the daemon's last-first list.
// A daemon that could not say its state while the connection opened (too busy: no reply in
// time, or an error) is asked again, and taken for running once it answers; the fixture's
// set-up waits for exactly that.
class BusyDaemonTest : public BusTest {
 protected:
  void SetUp() override {
    daemon_.busy_state_answers = 1;
    BusTest::SetUp();
  }
};

TEST_F(BusyDaemonTest, ADaemonThatCouldNotAnswerAtOpenIsAskedAgain) {
  EXPECT_TRUE(bus_daemon_running());
  EXPECT_EQ(daemon_.state_asks.load(), 2u);
}

TEST(BusTxt, RegistrationItemsAndResolverItemsKeepTheWireOrder) {
  struct Case {
    std::string wire, sent, read;
  } cases[] = {
      {"", "", ""},
      {std::string("\0", 1), "", ""},
      {"\x03"
       "a=1\x03"
       "b=2",
       "a=1,b=2,",
       "\x03"
       "a=1\x03"
       "b=2"},
      {std::string("\x03"
                   "a=1\x00\x01"
                   "c",
                   7),
       "a=1,c,",
       "\x03"
       "a=1\x01"
       "c"},
  };
  for (const Case &c : cases) {
    DBusMessage *m = dbus_message_new_signal("/", "x.y", "Z");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    ASSERT_TRUE(bus_append_txt(&it, c.wire));
    ASSERT_TRUE(dbus_message_iter_init(m, &it));
    DBusMessageIter list, bytes;
    dbus_message_iter_recurse(&it, &list);
    std::string sent;
    while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&list, &bytes);
      const char *data = nullptr;
      int size = 0;
      dbus_message_iter_get_fixed_array(&bytes, &data, &size);
      sent += std::string(data, size) + ",";
      dbus_message_iter_next(&list);
    }
    EXPECT_EQ(sent, c.sent);
    // The daemon hands back what it keeps, last first: the reverse of what it was sent.
    DBusMessage *back = dbus_message_new_signal("/", "x.y", "Z");
    DBusMessageIter out, items, item;
    dbus_message_iter_init_append(back, &out);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "ay", &items);
    std::vector<std::string> kept;
    for (size_t at = 0; at < sent.size();) {
      const size_t comma = sent.find(',', at);
      kept.insert(kept.begin(), sent.substr(at, comma - at));
      at = comma + 1;
    }
    for (const std::string &k : kept) {
      const char *data = k.data();
      dbus_message_iter_open_container(&items, DBUS_TYPE_ARRAY, "y", &item);
      dbus_message_iter_append_fixed_array(&item, DBUS_TYPE_BYTE, &data,
                                           static_cast<int>(k.size()));
      dbus_message_iter_close_container(&items, &item);
    }
    dbus_message_iter_close_container(&out, &items);
    ASSERT_TRUE(dbus_message_iter_init(back, &it));
    EXPECT_EQ(bus_read_txt(&it), c.read);
    dbus_message_unref(back);
    dbus_message_unref(m);
  }
  // An item that a wire record announces longer than the record holds is refused.
  DBusMessage *m = dbus_message_new_signal("/", "x.y", "Z");
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  EXPECT_FALSE(bus_append_txt(&it,
                              "\x05"
                              "ab"));
  dbus_message_unref(m);
}

}  // namespace

// What only the bus itself can send, through the seam (which stays attached: last in the file).
TEST(BusSeam, TheDaemonsNameGoingToAnythingButAUniqueNameLeavesNoDaemon) {
  const auto owner_changed = [](const char *new_owner) {
    DBusMessage *m = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                             "NameOwnerChanged");
    ASSERT_NE(m, nullptr);
    dbus_message_set_sender(m, DBUS_SERVICE_DBUS);
    const char *name = "org.freedesktop.Avahi", *old_owner = ":1.7";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                             DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID);
    bus_seam_signal(m);
    dbus_message_unref(m);
  };
  for (const char *bad : {"", "not a name", "org.freedesktop.Avahi", "1.7", ":1 .7", ":1.7\n"}) {
    bus_seam_attach(":1.7", "host-a");
    ASSERT_TRUE(bus_daemon_running());
    owner_changed(bad);
    EXPECT_FALSE(bus_daemon_running()) << bad;
    EXPECT_EQ(bus_seam_awaited(), 0u) << bad;  // nothing asked of a name that is none
  }
  owner_changed(":1.9");
  ASSERT_EQ(bus_seam_awaited(), 1u);  // its state
  bus_seam_answer(0, nullptr);
  EXPECT_FALSE(bus_daemon_running());
}
