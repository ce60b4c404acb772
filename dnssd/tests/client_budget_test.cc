// SPDX-License-Identifier: MIT
// The client's request queue and object budget, and its word that the daemon came, driven
// through the public dns_sd.h calls against a make-believe daemon on a private bus of the
// test's own: a burst of thousands of requests at once, a daemon that refuses creations, refs
// let go of before their answer, and a daemon that comes after the client. The daemon counts
// the objects it holds for us, which is what its per-client limit counts.

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <dns_sd.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <lanpeek_dnssd_ext.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "private_bus.h"

namespace {

constexpr unsigned kDaemonLimit = 1024;  // avahi-daemon's objects per client by default

// The daemon's part, on a connection of its own. Every call is handled as it arrives, in the
// order the client sent it, as the daemon's single connection handles them: a filter on
// GDBus's worker thread answers it there. Every object answers at once: a browser with one
// instance, a resolver with its service, a record browser with one A record. A creation is
// refused, as the daemon refuses it, when the client already holds `limit` objects, and also
// every `refuse_every`th time while it holds any: a daemon whose count runs ahead of the
// client's (a refusal with nothing held is final, and reported).
struct FakeDaemon {
  unsigned limit = kDaemonLimit, refuse_every = 0;  // set before start()
  unsigned resolver_reply_delay_ms = 0;  // a daemon busy elsewhere: creations answered late
  int state = AVAHI_SERVER_RUNNING;      // what GetState answers

  GDBusConnection *connection = nullptr;
  unsigned filter_id = 0;

  std::mutex mutex;  // guards what follows; the worker thread writes, the test reads
  std::set<std::string> live;
  unsigned peak = 0, created = 0, refused = 0, freed = 0, stray_frees = 0, asked = 0;

  struct Counts {
    unsigned live, peak, created, refused, freed, stray_frees;
  };
  Counts counts() {
    std::lock_guard lock(mutex);
    return {static_cast<unsigned>(live.size()), peak, created, refused, freed, stray_frees};
  }

  void send(GDBusMessage *m) {
    g_dbus_connection_send_message(connection, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(m);
  }

  void reply(GDBusMessage *call, GVariant *body) {
    GDBusMessage *r = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(r, body);
    send(r);
  }

  void emit(const char *sender, const std::string &path, const char *interface, const char *member,
            GVariant *args) {
    g_dbus_connection_emit_signal(connection, sender, path.c_str(), interface, member, args,
                                  nullptr);
  }

  // On GDBus's worker thread.
  void create(GDBusMessage *call, const char *sender, const char *method, GVariant *args) {
    const bool browser = strcmp(method, "ServiceBrowserNew") == 0;
    const bool resolver = strcmp(method, "ServiceResolverNew") == 0;
    const char *kind = browser ? "ServiceBrowser" : resolver ? "ServiceResolver" : "RecordBrowser";
    std::string path;
    {
      std::lock_guard lock(mutex);
      ++asked;
      if (live.size() >= limit ||
          (refuse_every != 0 && !live.empty() && asked % refuse_every == 0)) {
        ++refused;
        send(g_dbus_message_new_method_error(call, "org.freedesktop.Avahi.TooManyObjectsError",
                                             "Too many objects"));
        return;
      }
      path = std::string("/Client1/") + kind + std::to_string(++created);
      live.insert(path);
      peak = std::max(peak, static_cast<unsigned>(live.size()));
    }
    if (resolver)
      std::this_thread::sleep_for(std::chrono::milliseconds(resolver_reply_delay_ms));
    reply(call, g_variant_new("(o)", path.c_str()));
    const std::string interface = std::string("org.freedesktop.Avahi.") + kind;
    if (browser) {
      const char *type;
      g_variant_get_child(args, 2, "&s", &type);
      emit(sender, path, interface.c_str(), "ItemNew",
           g_variant_new("(iisssu)", 2, AVAHI_PROTO_INET, "peer", type, "local", 0u));
      emit(sender, path, interface.c_str(), "AllForNow", nullptr);
    } else if (resolver) {
      const char *name, *type;
      g_variant_get_child(args, 2, "&s", &name);
      g_variant_get_child(args, 3, "&s", &type);
      GVariantBuilder txt;
      g_variant_builder_init(&txt, G_VARIANT_TYPE("aay"));
      emit(sender, path, interface.c_str(), "Found",
           g_variant_new("(iissssisqaayu)", 2, AVAHI_PROTO_INET, name, type, "local", "peer.local",
                         AVAHI_PROTO_INET, "198.18.0.9", 80, &txt, 0u));
    } else {
      const char *host;
      g_variant_get_child(args, 2, "&s", &host);
      static const guint8 address[4] = {198, 18, 0, 9};
      emit(sender, path, interface.c_str(), "ItemNew",
           g_variant_new("(iisqq@ayu)", 2, AVAHI_PROTO_INET, host, 1, 1,
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, address, 4, 1), 0u));
      emit(sender, path, interface.c_str(), "AllForNow", nullptr);
    }
  }

  // On GDBus's worker thread. The daemon holds a resolver from the call until its reply.
  void resolve_call(GDBusMessage *call, GVariant *args) {
    std::string path;
    {
      std::lock_guard lock(mutex);
      path = "/Client1/ResolveService" + std::to_string(++created);
      live.insert(path);
      peak = std::max(peak, static_cast<unsigned>(live.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(resolver_reply_delay_ms));
    const char *name, *type;
    g_variant_get_child(args, 2, "&s", &name);
    g_variant_get_child(args, 3, "&s", &type);
    GVariantBuilder txt;
    g_variant_builder_init(&txt, G_VARIANT_TYPE("aay"));
    reply(call, g_variant_new("(iissssisqaayu)", 2, AVAHI_PROTO_INET, name, type, "local",
                              "peer.local", AVAHI_PROTO_INET, "198.18.0.9", 80, &txt, 0u));
    std::lock_guard lock(mutex);
    live.erase(path);
    ++freed;
  }

  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *m, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return m;
    auto *d = static_cast<FakeDaemon *>(data);
    const char *method = g_dbus_message_get_member(m), *path = g_dbus_message_get_path(m);
    if (strcmp(method, "Free") == 0) {
      std::lock_guard lock(d->mutex);
      ++(d->live.erase(path) == 1 ? d->freed : d->stray_frees);  // sent wanting no reply
    } else if (strcmp(method, "GetState") == 0) {
      d->reply(m, g_variant_new("(i)", d->state));
    } else if (strcmp(method, "GetHostName") == 0) {
      d->reply(m, g_variant_new("(s)", "fakehost"));
    } else if (strcmp(method, "ResolveService") == 0) {
      d->resolve_call(m, g_dbus_message_get_body(m));
    } else if (g_str_has_suffix(method, "New")) {
      d->create(m, g_dbus_message_get_sender(m), method, g_dbus_message_get_body(m));
    } else {
      d->send(g_dbus_message_new_method_error(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s",
                                              method));
    }
    g_object_unref(m);
    return nullptr;
  }

  void start(const std::string &address) {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    filter_id = g_dbus_connection_add_filter(connection, filter, this, nullptr);
    GVariant *owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Avahi", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);
  }

  ~FakeDaemon() {
    if (connection == nullptr)
      return;
    g_dbus_connection_remove_filter(connection, filter_id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// What the caller saw: every ref ends with its first reply, as a discovery's resolves and
// address queries do, and is deallocated inside that callback.
struct Burst {
  std::unordered_map<DNSServiceRef, unsigned> open;
  unsigned answered = 0, errors = 0;
  std::vector<DNSServiceErrorType> error_codes;

  void done(DNSServiceRef ref, DNSServiceErrorType error) {
    if (open.erase(ref) == 0)
      return;
    DNSServiceRefDeallocate(ref);
    if (error == kDNSServiceErr_NoError) {
      ++answered;
    } else {
      ++errors;
      error_codes.push_back(error);
    }
  }
};

void on_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
               const char *, const char *, const char *, void *context) {
  if (error == kDNSServiceErr_NoError && !(flags & kDNSServiceFlagsAdd))
    return;
  static_cast<Burst *>(context)->done(ref, error);
}

void on_resolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                const char *, const char *host, uint16_t port, uint16_t, const unsigned char *,
                void *context) {
  if (error == kDNSServiceErr_NoError && (strcmp(host, "peer.local.") != 0 || ntohs(port) != 80))
    error = kDNSServiceErr_Unknown;
  static_cast<Burst *>(context)->done(ref, error);
}

void on_address(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                const char *, const sockaddr *address, uint32_t, void *context) {
  if (error == kDNSServiceErr_NoError &&
      (address->sa_family != AF_INET ||
       reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr != htonl(0xC6120009))) {
    error = kDNSServiceErr_Unknown;
  }
  static_cast<Burst *>(context)->done(ref, error);
}

class ClientBudget : public ::testing::Test {
 protected:
  // Each test runs in a process of its own, with a bus and a client of its own.
  static void SetUpTestSuite() { private_bus::start(&s_address, &s_pid); }
  static void TearDownTestSuite() { private_bus::stop(s_pid); }

  void SetUp() override {
    // One descriptor per ref.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * kRequests)
      GTEST_SKIP() << "needs " << 2 * kRequests << " descriptors";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  // A burst that did not finish leaves nothing behind for the sanitizers to report.
  void TearDown() override {
    for (const auto &[ref, i] : burst_.open) DNSServiceRefDeallocate(ref);
  }

  // Issues kRequests resolves, browses and address queries at once and runs them until each
  // has had its reply or none has come for 60 s (a sanitizer build on two loaded cores takes a
  // minute for what takes three seconds here); once a tenth are answered, every drop_every'th of
  // those still open is deallocated unanswered. With slow_reader the caller reads nothing until
  // the client has all the objects it lets discovery hold and the rest wait: a caller busy
  // elsewhere, and a burst that fills the budget however fast the machine answers.
  void run_burst(unsigned drop_every, bool slow_reader = false) {
    for (unsigned i = 0; i < kRequests; ++i) {
      DNSServiceRef ref = nullptr;
      const std::string name = "peer " + std::to_string(i);
      DNSServiceErrorType error;
      switch (i % 3) {
        case 0:
          error = DNSServiceResolve(&ref, 0, 0, name.c_str(), "_http._tcp", "local.", on_resolve,
                                    &burst_);
          break;
        case 1:
          error = DNSServiceBrowse(&ref, 0, 0, "_http._tcp", nullptr, on_browse, &burst_);
          break;
        default:
          error = DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4,
                                        ("peer" + std::to_string(i) + ".local.").c_str(),
                                        on_address, &burst_);
          break;
      }
      ASSERT_EQ(error, kDNSServiceErr_NoError) << i;
      burst_.open[ref] = i;
    }
    if (slow_reader) {
      // Full once nothing more reaches the daemon for a while with requests still waiting and
      // more than half the budget held: a client thread that merely fell behind on a loaded
      // machine is not mistaken for a full one.
      unsigned last = 0, still = 0;
      for (int i = 0; i < 12000 && still < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lanpeek_dnssd_stats stats{};
        ASSERT_EQ(lanpeek_dnssd_get_stats(&stats), 1);
        const unsigned live = daemon_.counts().live;
        still =
            live == last && live == stats.objects && stats.waiting > 0 && live > stats.budget / 2
                ? still + 1
                : 0;
        last = live;
      }
    }
    auto stalled_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t open = burst_.open.size();
    std::vector<pollfd> fds;
    std::vector<DNSServiceRef> refs;
    while (!burst_.open.empty() && std::chrono::steady_clock::now() < stalled_at) {
      if (burst_.open.size() != open) {
        open = burst_.open.size();
        stalled_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      }
      fds.clear();
      refs.clear();
      for (const auto &[ref, i] : burst_.open) {
        fds.push_back({DNSServiceRefSockFD(ref), POLLIN, 0});
        refs.push_back(ref);
      }
      if (drop_every != 0 && burst_.answered >= kRequests / 10) {
        // Some wait their turn, some have their creation on the way, some their object.
        for (DNSServiceRef ref : refs) {
          if (burst_.open[ref] % drop_every == 0) {
            burst_.open.erase(ref);
            DNSServiceRefDeallocate(ref);
            ++dropped_;
          }
        }
        drop_every = 0;
        continue;
      }
      if (poll(fds.data(), fds.size(), 100) <= 0)
        continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) && burst_.open.count(refs[i]) != 0) {
          if (const DNSServiceErrorType e = DNSServiceProcessResult(refs[i]); e != 0)
            burst_.done(refs[i], e);
        }
      }
    }
  }

  // Every object the daemon made for us is freed there once its ref is deallocated.
  bool all_freed() {
    for (int i = 0; i < 6000; ++i) {
      const FakeDaemon::Counts c = daemon_.counts();
      if (c.live == 0 && c.freed == c.created)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Resolves one instance with resolve and waits up to a minute for the answer.
  using Resolve = DNSServiceErrorType (*)(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *,
                                          const char *, const char *, DNSServiceResolveReply,
                                          void *);
  void resolve_one(Resolve resolve);

  static constexpr unsigned kRequests = 5000;
  static inline std::string s_address;
  static inline int s_pid = 0;
  FakeDaemon daemon_;
  Burst burst_;
  unsigned dropped_ = 0;
};

TEST_F(ClientBudget, AThousandsStrongBurstIsAllAnsweredWithinTheBudget) {
  daemon_.start(s_address);
  run_burst(0, true);
  EXPECT_EQ(burst_.answered, kRequests);
  EXPECT_EQ(burst_.errors, 0u) << ::testing::PrintToString(burst_.error_codes);
  lanpeek_dnssd_stats stats{};
  ASSERT_EQ(lanpeek_dnssd_get_stats(&stats), 1);
  EXPECT_LT(stats.budget, kDaemonLimit);
  const FakeDaemon::Counts c = daemon_.counts();
  EXPECT_EQ(c.refused, 0u);
  EXPECT_EQ(stats.refusals, 0u);
  EXPECT_EQ(c.created, kRequests);
  // What the daemon holds for us is what the budget counts: an object let go of while its
  // creation is on the way still counts until the daemon has been told to free it.
  EXPECT_LE(c.peak, stats.peak_objects);
  EXPECT_LE(stats.peak_objects, stats.budget);
  // The burst filled the budget, else this proves nothing.
  EXPECT_GT(c.peak, stats.budget / 2);
  EXPECT_TRUE(all_freed());
  EXPECT_EQ(daemon_.counts().stray_frees, 0u);
}

// A daemon configured with fewer objects per client than our budget, and one that refuses now
// and then with room to spare (its limit is counted over its own state, not ours): refused
// creations wait for a free and are still answered, and refs let go of while they wait or
// while their creation is on its way cost the daemon nothing in the end.
TEST_F(ClientBudget, RefusedCreationsWaitAndAreAnsweredAndDroppedRefsAreFreed) {
  daemon_.limit = 200;
  daemon_.refuse_every = 13;
  daemon_.start(s_address);
  run_burst(7);
  EXPECT_GT(dropped_, 0u);
  EXPECT_EQ(burst_.answered, kRequests - dropped_);
  EXPECT_EQ(burst_.errors, 0u) << ::testing::PrintToString(burst_.error_codes);
  const FakeDaemon::Counts c = daemon_.counts();
  EXPECT_GT(c.refused, 0u);
  EXPECT_LE(c.peak, 200u);
  lanpeek_dnssd_stats stats{};
  ASSERT_EQ(lanpeek_dnssd_get_stats(&stats), 1);
  EXPECT_GT(stats.refusals, 0u);
  EXPECT_TRUE(all_freed());
  EXPECT_EQ(daemon_.counts().stray_frees, 0u);
}

// The daemon's resolver runs from its creation, which a busy daemon answers late: the
// client's deadline for it runs from then too, and the resolver is neither ended nor made
// again while the daemon has not had it for long. A resolve call, which the daemon answers
// only once it has resolved, is given the same time.
TEST_F(ClientBudget, AResolverCreatedLateIsGivenItsTimeFromItsCreation) {
  daemon_.resolver_reply_delay_ms = 8000;  // past the client's 7 s, counted from its call
  daemon_.start(s_address);
  resolve_one(DNSServiceResolve);
}

TEST_F(ClientBudget, AResolveCallAnsweredLateIsAnsweredOnceAndCountedUntilThen) {
  daemon_.resolver_reply_delay_ms = 8000;
  daemon_.start(s_address);
  resolve_one(lanpeek_dnssd_resolve_once);
  lanpeek_dnssd_stats stats{};
  ASSERT_EQ(lanpeek_dnssd_get_stats(&stats), 1);
  EXPECT_EQ(stats.peak_objects, 1u);
}

void ClientBudget::resolve_one(Resolve resolve) {
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(resolve(&ref, 0, 0, "peer 0", "_http._tcp", "local.", on_resolve, &burst_),
            kDNSServiceErr_NoError);
  burst_.open[ref] = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!burst_.open.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {DNSServiceRefSockFD(ref), POLLIN, 0};
    if (poll(&p, 1, 100) == 1)
      if (const DNSServiceErrorType e = DNSServiceProcessResult(ref); e != 0)
        burst_.done(ref, e);
  }
  EXPECT_EQ(burst_.answered, 1u) << ::testing::PrintToString(burst_.error_codes);
  EXPECT_EQ(daemon_.counts().created, 1u);
  EXPECT_TRUE(all_freed());
}

// A daemon that comes after the client is told to its subscribers as soon as calls succeed:
// while it still probes its host name (REGISTERING), not only once it runs.
TEST_F(ClientBudget, SubscribersHearOfTheDaemonWhileItStillProbesItsHostName) {
  const int fd = lanpeek_dnssd_daemon_back_subscribe();
  ASSERT_GE(fd, 0);
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_http._tcp", nullptr, on_browse, &burst_),
            kDNSServiceErr_ServiceNotRunning);
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "no daemon yet";

  daemon_.state = AVAHI_SERVER_REGISTERING;
  daemon_.start(s_address);
  EXPECT_EQ(poll(&p, 1, 30000), 1) << "the daemon's arrival was not told";
  lanpeek_dnssd_daemon_back_clear(fd);
  EXPECT_EQ(poll(&p, 1, 0), 0) << "cleared";
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_http._tcp", nullptr, on_browse, &burst_),
            kDNSServiceErr_NoError);
  burst_.open[ref] = 0;
  lanpeek_dnssd_daemon_back_unsubscribe(fd);
}

}  // namespace
