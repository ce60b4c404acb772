// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "dnssd_double.h"
#include "maincontext_extras.h"

namespace {

using dnssd_double::Kind;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

struct BrowseSeen {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<DNSServiceFlags> flags;
  bool deallocate_inside = false;
};

void browse_cb(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType,
               const char *name, const char *, const char *, void *context) {
  auto *seen = static_cast<BrowseSeen *>(context);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->names.push_back(name);
  seen->flags.push_back(flags);
  if (seen->deallocate_inside)
    DNSServiceRefDeallocate(ref);
}

class DnssdDouble : public testing::Test {
 protected:
  void SetUp() override { dnssd_double::reset(); }
  void TearDown() override {
    EXPECT_TRUE(dnssd_double::live_refs().empty());
    dnssd_double::reset();
  }
};

TEST_F(DnssdDouble, DescriptorIsReadableExactlyWhileRepliesAreQueued) {
  BrowseSeen seen;
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 3, "_kelo-video._tcp", nullptr, browse_cb, &seen),
            kDNSServiceErr_NoError);
  const int fd = DNSServiceRefSockFD(ref);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));

  dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing, 3, 0, "a");
  dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd, 3, 0, "b");
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(dnssd_double::queued_count(ref), 2u);

  ASSERT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
  EXPECT_FALSE(readable(fd));
  // Nothing queued: returns at once without a reply.
  EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);

  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b"}));
  // Flags exactly as queued: the double adds no MoreComing of its own.
  EXPECT_EQ(seen.flags,
            (std::vector<DNSServiceFlags>{kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing,
                                          kDNSServiceFlagsAdd}));
  DNSServiceRefDeallocate(ref);
  EXPECT_EQ(dnssd_double::deallocated_count(Kind::Browse), 1u);
}

TEST_F(DnssdDouble, RefMayBeDeallocatedInsideItsOwnCallback) {
  BrowseSeen seen;
  seen.deallocate_inside = true;
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", "local.", browse_cb, &seen), 0);
  dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd, 0, 0, "a");
  dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd, 0, 0, "b");
  EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
  EXPECT_FALSE(dnssd_double::is_live(ref));
  EXPECT_EQ(seen.names.size(), 1u);
}

struct Payload {
  std::string fullname, host, addr_host, address, reg_name, reg_type;
  std::vector<uint8_t> txt;
  uint16_t port = 0;
  uint32_t ttl = 0;
  int family = 0;
  DNSServiceErrorType error = 0;
};

TEST_F(DnssdDouble, RepliesCarryWhatWasQueuedAndRefsWhatTheCallWasGiven) {
  Payload got;
  DNSServiceRef resolve = nullptr, addr = nullptr, reg = nullptr;
  ASSERT_EQ(
      DNSServiceResolve(
          &resolve, 0, 2, "cam", "_kelo-video._tcp.", "local.",
          [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *fullname,
             const char *host, uint16_t port, uint16_t len, const unsigned char *txt, void *ctx) {
            auto *p = static_cast<Payload *>(ctx);
            p->fullname = fullname;
            p->host = host;
            p->port = port;
            p->txt.assign(txt, txt + len);
          },
          &got),
      0);
  ASSERT_EQ(DNSServiceGetAddrInfo(
                &addr, 0, 2, kDNSServiceProtocol_IPv4, "cam.local.",
                [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *host,
                   const sockaddr *sa, uint32_t ttl, void *ctx) {
                  auto *p = static_cast<Payload *>(ctx);
                  p->addr_host = host;
                  p->family = sa->sa_family;
                  char text[INET_ADDRSTRLEN] = "";
                  if (sa->sa_family == AF_INET) {
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text,
                              sizeof text);
                  }
                  p->address = text;
                  p->ttl = ttl;
                },
                &got),
            0);
  const auto txt = dnssd_double::txt({"macaddress=0211AABBCCDD", "flag"});
  ASSERT_EQ(DNSServiceRegister(
                &reg, 0, 0, "me", "_kelo-video._tcp", nullptr, nullptr, htons(80),
                static_cast<uint16_t>(txt.size()), txt.data(),
                [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                   const char *type, const char *, void *ctx) {
                  auto *p = static_cast<Payload *>(ctx);
                  p->reg_name = name;
                  p->reg_type = type;
                  p->error = error;
                },
                &got),
            0);

  const dnssd_double::RefInfo info = dnssd_double::last_ref(Kind::Register);
  EXPECT_EQ(info.ref, reg);
  EXPECT_EQ(info.name, "me");
  EXPECT_EQ(info.domain, "");
  EXPECT_EQ(info.port, htons(80));
  EXPECT_EQ(info.txt, txt);
  EXPECT_EQ(dnssd_double::last_ref(Kind::AddrInfo).protocol, kDNSServiceProtocol_IPv4);
  EXPECT_EQ(dnssd_double::last_ref(Kind::Resolve).interface_index, 2u);
  EXPECT_LT(dnssd_double::last_ref(Kind::Resolve).serial, info.serial);

  dnssd_double::queue_resolve(resolve, 0, 2, 0, "cam.local.", txt, htons(8080));
  dnssd_double::queue_addr(addr, 0, 2, 0, "198.18.0.7", 120);
  dnssd_double::queue_register(reg, 0, kDNSServiceErr_NameConflict);
  for (DNSServiceRef ref : {resolve, addr, reg}) {
    EXPECT_EQ(DNSServiceProcessResult(ref), 0);
    DNSServiceRefDeallocate(ref);
  }
  EXPECT_EQ(got.fullname, "cam._kelo-video._tcp.local.");
  EXPECT_EQ(got.host, "cam.local.");
  EXPECT_EQ(got.port, htons(8080));
  EXPECT_EQ(got.txt, txt);
  EXPECT_EQ(got.addr_host, "cam.local.");
  EXPECT_EQ(got.family, AF_INET);
  EXPECT_EQ(got.address, "198.18.0.7");
  EXPECT_EQ(got.ttl, 120u);
  EXPECT_EQ(got.reg_name, "me");
  EXPECT_EQ(got.reg_type, "_kelo-video._tcp");
  EXPECT_EQ(got.error, kDNSServiceErr_NameConflict);
}

TEST_F(DnssdDouble, ScriptedFailuresAndBadArguments) {
  BrowseSeen seen;
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(DNSServiceBrowse(nullptr, 0, 0, "_t._tcp", nullptr, browse_cb, &seen),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, nullptr, &seen),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);

  dnssd_double::fail_next_call(Kind::Browse, kDNSServiceErr_ServiceNotRunning, 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, browse_cb, &seen),
              kDNSServiceErr_ServiceNotRunning);
  }
  EXPECT_EQ(dnssd_double::created_count(Kind::Browse), 0u);
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, browse_cb, &seen), 0);

  dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd, 0, 0, "a");
  dnssd_double::fail_next_process(ref, kDNSServiceErr_Unknown);
  EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_Unknown);
  EXPECT_EQ(dnssd_double::queued_count(ref), 1u);
  EXPECT_TRUE(readable(DNSServiceRefSockFD(ref)));
  EXPECT_EQ(DNSServiceProcessResult(ref), 0);
  EXPECT_EQ(seen.names.size(), 1u);
  DNSServiceRefDeallocate(ref);
}

// What the library's watch sees of each socket condition, with the watch already polling on
// its loop thread when the condition is raised.
struct WatchSeen {
  std::atomic<int> condition{0};
};

gboolean watch_cb(GIOChannel *, GIOCondition condition, gpointer data) {
  static_cast<WatchSeen *>(data)->condition.store(condition);
  return G_SOURCE_REMOVE;
}

TEST_F(DnssdDouble, SocketConditionsReachAWatchThatIsAlreadyPolling) {
  const struct {
    const char *name;
    void (*raise)(DNSServiceRef);
    int expected;
  } cases[] = {
      {"hang_up", dnssd_double::hang_up, G_IO_HUP | G_IO_IN},
      {"raise_error", dnssd_double::raise_error, G_IO_ERR},
      {"invalidate", dnssd_double::invalidate, G_IO_NVAL},
  };
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  GThread *thread = new_main_loop_thread(loop, "watch");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BrowseSeen seen;
    DNSServiceRef ref = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, browse_cb, &seen), 0);
    WatchSeen watch;
    GIOChannel *channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
    g_io_add_watch_to_context(context, channel,
                              static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                              watch_cb, &watch);
    g_io_channel_unref(channel);
    g_usleep(2000);  // not synchronisation: lets the loop thread reach its poll first
    c.raise(ref);
    ASSERT_TRUE(dnssd_double::wait_until([&] { return watch.condition.load() != 0; }));
    EXPECT_EQ(watch.condition.load() & ~G_IO_OUT, c.expected);
    // The connection is gone: nothing is left to read.
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_ServiceNotRunning);
    DNSServiceRefDeallocate(ref);
  }
  stop_main_loop_thread(loop, thread);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

TEST_F(DnssdDouble, DeallocateAfterInvalidateLeavesAReusedNumberAlone) {
  BrowseSeen seen;
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, browse_cb, &seen), 0);
  const int fd = DNSServiceRefSockFD(ref);
  dnssd_double::invalidate(ref);
  const int reused = dup2(STDERR_FILENO, fd);
  ASSERT_EQ(reused, fd);
  DNSServiceRefDeallocate(ref);
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);
}

TEST_F(DnssdDouble, LoopThreadProcessesWhileTheTestQueues) {
  constexpr int kReplies = 2000;
  BrowseSeen seen;
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, "_t._tcp", nullptr, browse_cb, &seen), 0);
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  GThread *thread = new_main_loop_thread(loop, "process");
  GIOChannel *channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
  const guint id = g_io_add_watch_to_context(
      context, channel, G_IO_IN,
      [](GIOChannel *, GIOCondition, gpointer data) -> gboolean {
        return DNSServiceProcessResult(static_cast<DNSServiceRef>(data)) == 0;
      },
      ref);
  g_io_channel_unref(channel);
  for (int i = 0; i < kReplies; i++) {
    dnssd_double::queue_browse(ref, kDNSServiceFlagsAdd, 0, 0, std::to_string(i));
  }
  EXPECT_TRUE(dnssd_double::wait_until(dnssd_double::all_delivered));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.names.size(), size_t{kReplies});
  }
  g_source_remove_from_context(context, id);
  stop_main_loop_thread(loop, thread);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  EXPECT_EQ(seen.names.front(), "0");
  EXPECT_EQ(seen.names.back(), std::to_string(kReplies - 1));
  EXPECT_FALSE(readable(DNSServiceRefSockFD(ref)));
  DNSServiceRefDeallocate(ref);
}

}  // namespace
