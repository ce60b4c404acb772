// SPDX-License-Identifier: MIT
// The reply queue of a ref, driven as the poll thread would drive it, and the service calls
// with no daemon reachable.
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "names.h"
#include "ref.h"
#include "service_type.h"
#include "service_type_cases.h"

namespace {

using lanpeek_dnssd::RefKind;
using lanpeek_dnssd::Reply;

bool readable(DNSServiceRef ref) {
  pollfd p = {DNSServiceRefSockFD(ref), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

struct Seen {
  std::vector<DNSServiceFlags> flags;
  std::vector<std::string> names;
  bool dealloc_in_callback = false;
};

void record_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType,
                   const char *name, const char *, const char *, void *context) {
  auto *seen = static_cast<Seen *>(context);
  seen->flags.push_back(flags);
  seen->names.push_back(name);
  if (seen->dealloc_in_callback)
    DNSServiceRefDeallocate(ref);
}

Reply named(const char *name, DNSServiceFlags flags = kDNSServiceFlagsAdd) {
  Reply r;
  r.flags = flags;
  r.name = name;
  return r;
}

DNSServiceRef browse_ref(Seen *seen) {
  return lanpeek_dnssd::ref_new(RefKind::browse, reinterpret_cast<void *>(record_browse), seen);
}

TEST(ReplyQueue, OneReplyPerCallAndMoreComingWhileMoreIsQueued) {
  Seen seen;
  DNSServiceRef ref = browse_ref(&seen);
  ASSERT_NE(ref, nullptr);
  EXPECT_FALSE(readable(ref));
  EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);  // nothing queued: no wait
  EXPECT_TRUE(seen.names.empty());

  for (const char *n : {"a", "b", "c"}) lanpeek_dnssd::ref_push(ref, named(n), false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readable(ref)) << i;
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    EXPECT_EQ(seen.names.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen.flags,
            (std::vector<DNSServiceFlags>{kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing,
                                          kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing,
                                          kDNSServiceFlagsAdd}));
  EXPECT_FALSE(readable(ref));

  // Readable again for a reply queued after the queue ran dry.
  lanpeek_dnssd::ref_push(ref, named("d", 0), false);
  EXPECT_TRUE(readable(ref));
  DNSServiceProcessResult(ref);
  EXPECT_EQ(seen.flags.back(), 0u);
  DNSServiceRefDeallocate(ref);
}

TEST(ReplyQueue, HeldReplyWaitsForTheEndOfItsBatch) {
  Seen seen;
  DNSServiceRef ref = browse_ref(&seen);
  lanpeek_dnssd::ref_push(ref, named("first"), true);
  EXPECT_FALSE(readable(ref));
  DNSServiceProcessResult(ref);
  EXPECT_TRUE(seen.names.empty());

  lanpeek_dnssd::ref_push(ref, named("second"), true);
  ASSERT_TRUE(readable(ref));
  DNSServiceProcessResult(ref);
  EXPECT_EQ(seen.flags.back(), kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
  EXPECT_FALSE(readable(ref));

  lanpeek_dnssd::ref_release_held(ref);
  ASSERT_TRUE(readable(ref));
  DNSServiceProcessResult(ref);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen.flags.back(), static_cast<DNSServiceFlags>(kDNSServiceFlagsAdd));
  DNSServiceRefDeallocate(ref);
}

TEST(ReplyQueue, DeallocateInsideItsOwnCallback) {
  Seen seen;
  seen.dealloc_in_callback = true;
  DNSServiceRef ref = browse_ref(&seen);
  lanpeek_dnssd::ref_push(ref, named("a"), false);
  lanpeek_dnssd::ref_push(ref, named("b"), false);
  EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
  // The ref is gone (ASan sees any later use); the queued "b" was never delivered.
  EXPECT_EQ(seen.names, std::vector<std::string>{"a"});
}

// The poll thread batches signals: what it queues for a ref it holds waits for the flush,
// so the caller's thread wakes once for a whole burst. A ref it lets go of, or one the
// caller deallocates, must not be left waiting, nor written to once its descriptor is closed.
TEST(ReplyQueue, ABatchingThreadSignalsItsRefsAtTheFlush) {
  using namespace lanpeek_dnssd_common;
  Seen seen;
  DNSServiceRef held = browse_ref(&seen), released = browse_ref(&seen), gone = browse_ref(&seen),
                not_held = browse_ref(&seen);
  for (DNSServiceRef r : {held, released, gone}) ref_hand_to_poll(r);
  std::thread poll_thread([&] {
    ref_signals_batch(true);
    EXPECT_EQ(ref_signals_marked_since(), -1);
    for (DNSServiceRef r : {held, released, gone, not_held}) ref_push(r, named("x"), false);
    // Not this thread's to keep: signalled at once.
    EXPECT_TRUE(readable(not_held));
    EXPECT_FALSE(readable(held));
    EXPECT_FALSE(readable(released));
    EXPECT_GE(ref_signals_marked_since(), 0);
    ref_release_from_poll(released);
    EXPECT_TRUE(readable(released));
    ref_deallocate(gone);  // as the caller's thread would: descriptor closed, ref kept
    ref_signals_flush();
    EXPECT_TRUE(readable(held));
    EXPECT_EQ(ref_signals_marked_since(), -1);
    // After the flush, the next reply starts a new batch.
    DNSServiceProcessResult(held);
    ref_push(held, named("y"), false);
    EXPECT_FALSE(readable(held));
    ref_signals_batch(false);  // flushes
    EXPECT_TRUE(readable(held));
    ref_release_from_poll(held);
    ref_release_from_poll(gone);  // destroys it
  });
  poll_thread.join();
  for (DNSServiceRef r : {held, released, not_held}) DNSServiceRefDeallocate(r);
}

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<int> calls{0};
};

void blocking_browse(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                     const char *, const char *, void *context) {
  auto *gate = static_cast<Gate *>(context);
  gate->calls++;
  std::unique_lock lock(gate->mutex);
  gate->entered = true;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->open; });
}

TEST(ReplyQueue, DeallocateFromAnotherThreadWhileACallbackRuns) {
  Gate gate;
  DNSServiceRef ref =
      lanpeek_dnssd::ref_new(RefKind::browse, reinterpret_cast<void *>(blocking_browse), &gate);
  lanpeek_dnssd::ref_push(ref, named("a"), false);
  lanpeek_dnssd::ref_push(ref, named("b"), false);
  std::thread dispatcher([&] { EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError); });
  {
    std::unique_lock lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.entered; });
  }
  DNSServiceRefDeallocate(ref);  // returns at once; the running callback finishes the ref
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.cv.notify_all();
  dispatcher.join();
  EXPECT_EQ(gate.calls.load(), 1);
}

TEST(ReplyQueue, DeallocateFromAnotherThreadWhileIdle) {
  Seen seen;
  DNSServiceRef ref = browse_ref(&seen);
  lanpeek_dnssd::ref_push(ref, named("a"), false);
  std::thread([ref] { DNSServiceRefDeallocate(ref); }).join();
  EXPECT_TRUE(seen.names.empty());
}

// A caller that stops reading while the daemon goes on answering: the queue stays within its
// cap, the oldest go (counted and logged), and the batch's held last reply stays held and last.
TEST(ReplyQueue, ACallerThatDoesNotReadHoldsAtMostTheCap) {
  log_capture::clear();
  Seen seen;
  DNSServiceRef ref = browse_ref(&seen);
  const size_t n = lanpeek_dnssd_common::kReplyCap * 2;
  size_t most = 0;
  for (size_t i = 0; i < n; ++i) {
    lanpeek_dnssd::ref_push(ref, named(("cam-" + std::to_string(i)).c_str()), true);
    std::lock_guard lock(ref->mutex);
    most = std::max(most, ref->replies.size());
  }
  EXPECT_LE(most, lanpeek_dnssd_common::kReplyCap);
  EXPECT_TRUE(log_capture::contains_text(
      "DNS-SD client: the caller of a browse does not read its replies"));

  size_t queued;
  {
    std::lock_guard lock(ref->mutex);
    queued = ref->replies.size();
    EXPECT_EQ(ref->dropped, n - queued);
  }
  while (readable(ref)) DNSServiceProcessResult(ref);
  ASSERT_EQ(seen.names.size(), queued - 1);
  EXPECT_EQ(seen.names.front(), "cam-" + std::to_string(n - queued));
  EXPECT_EQ(seen.names.back(), "cam-" + std::to_string(n - 2));
  lanpeek_dnssd::ref_release_held(ref);
  DNSServiceProcessResult(ref);
  EXPECT_EQ(seen.names.back(), "cam-" + std::to_string(n - 1));
  EXPECT_EQ(seen.flags.back(), static_cast<DNSServiceFlags>(kDNSServiceFlagsAdd));
  DNSServiceRefDeallocate(ref);
}

// kDNSServiceFlagsShareConnection: the refs of a connection reply through its one descriptor,
// taken in turn, so that a caller with hundreds of refs polls one and no busy ref starves the
// others.
struct Shared {
  DNSServiceRef connection = nullptr;
  std::vector<DNSServiceRef> subs;
  std::vector<Seen> seen;

  explicit Shared(size_t n) : seen(n) {
    EXPECT_EQ(DNSServiceCreateConnection(&connection), kDNSServiceErr_NoError);
    for (size_t i = 0; i < n; ++i) {
      subs.push_back(browse_ref(&seen[i]));
      // As the backend's submit does for a call with the flag and *sdRef the connection.
      EXPECT_TRUE(lanpeek_dnssd_common::ref_share(subs.back(), connection));
    }
  }
};

int lowest_free_descriptor() {
  const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
  close(fd);
  return fd;
}

TEST(SharedConnection, RefsReplyThroughOneDescriptorInTurn) {
  const int before = lowest_free_descriptor();
  Shared shared(500);
  EXPECT_EQ(lowest_free_descriptor(), before + 1);  // the connection's, and no more
  EXPECT_EQ(DNSServiceRefSockFD(shared.subs[0]), -1);
  EXPECT_EQ(DNSServiceProcessResult(shared.subs[0]), kDNSServiceErr_BadParam);
  EXPECT_FALSE(readable(shared.connection));
  EXPECT_EQ(DNSServiceProcessResult(shared.connection), kDNSServiceErr_NoError);  // no wait

  lanpeek_dnssd::ref_push(shared.subs[7], named("a"), false);
  lanpeek_dnssd::ref_push(shared.subs[3], named("b"), false);
  lanpeek_dnssd::ref_push(shared.subs[7], named("c"), false);
  lanpeek_dnssd::ref_push(shared.subs[9], named("held"), true);  // not deliverable yet
  // 7 became readable first, so its "a" comes first; then 3's "b", then 7's "c".
  ASSERT_EQ(DNSServiceProcessResult(shared.connection), kDNSServiceErr_NoError);
  EXPECT_EQ(shared.seen[7].names, std::vector<std::string>{"a"});
  EXPECT_TRUE(shared.seen[3].names.empty());
  ASSERT_EQ(DNSServiceProcessResult(shared.connection), kDNSServiceErr_NoError);
  EXPECT_EQ(shared.seen[3].names, std::vector<std::string>{"b"});
  EXPECT_EQ(shared.seen[7].names.size(), 1u);
  while (readable(shared.connection))
    ASSERT_EQ(DNSServiceProcessResult(shared.connection), kDNSServiceErr_NoError);
  EXPECT_EQ(shared.seen[7].names, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(shared.seen[7].flags[0], kDNSServiceFlagsAdd | kDNSServiceFlagsMoreComing);
  EXPECT_TRUE(shared.seen[9].names.empty());
  lanpeek_dnssd::ref_release_held(shared.subs[9]);
  EXPECT_TRUE(readable(shared.connection));
  DNSServiceProcessResult(shared.connection);
  EXPECT_EQ(shared.seen[9].names, std::vector<std::string>{"held"});
  EXPECT_FALSE(readable(shared.connection));
  DNSServiceRefDeallocate(shared.connection);  // and every subordinate with it
  EXPECT_EQ(lowest_free_descriptor(), before);
}

TEST(SharedConnection, DeallocationsLeaveNoSignalAndNoRefBehind) {
  Shared shared(4);
  // A subordinate deallocated with replies queued: the connection is not left readable.
  lanpeek_dnssd::ref_push(shared.subs[0], named("a"), false);
  DNSServiceRefDeallocate(shared.subs[0]);
  EXPECT_FALSE(readable(shared.connection));
  // One that deallocates itself from its callback, inside the connection's dispatch.
  shared.seen[1].dealloc_in_callback = true;
  lanpeek_dnssd::ref_push(shared.subs[1], named("b"), false);
  lanpeek_dnssd::ref_push(shared.subs[1], named("c"), false);
  DNSServiceProcessResult(shared.connection);
  EXPECT_EQ(shared.seen[1].names, std::vector<std::string>{"b"});
  EXPECT_FALSE(readable(shared.connection));
  // One the backend's thread still holds outlives the connection's deallocation, and so does
  // the connection until that thread lets go (ASan sees any use after either is freed).
  lanpeek_dnssd_common::ref_hand_to_poll(shared.subs[2]);
  lanpeek_dnssd::ref_push(shared.subs[3], named("d"), false);
  lanpeek_dnssd_common::ref_deallocate(shared.subs[2]);
  std::thread([&] { DNSServiceRefDeallocate(shared.subs[3]); }).join();
  // Only what its caller still has goes with the connection: never a ref twice.
  DNSServiceRefDeallocate(shared.connection);
  lanpeek_dnssd::ref_push(shared.subs[2], named("late"), false);  // dropped: deallocated
  lanpeek_dnssd_common::ref_release_from_poll(shared.subs[2]);  // frees it, then the connection
  EXPECT_TRUE(shared.seen[2].names.empty() && shared.seen[3].names.empty());
}

TEST(BrowseEvents, OneAddPerNameWhateverTheProtocolsOneRemovalWithTheLast) {
  constexpr unsigned v4 = 1, v6 = 2;
  struct Step {
    const char *key;
    unsigned protocol;
    bool added;
    bool reported;
  };
  const std::vector<Step> steps = {
      {"cam-a", v4, true, true},  {"cam-a", v6, true, false},  {"cam-a", v4, true, false},
      {"cam-b", v6, true, true},  {"cam-a", v4, false, false}, {"cam-a", v4, false, false},
      {"cam-a", v6, false, true}, {"cam-a", v6, false, false}, {"cam-c", v4, false, false},
      {"cam-a", v6, true, true},
  };
  std::unordered_map<std::string, unsigned> seen;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    EXPECT_EQ(lanpeek_dnssd::presence_changed(seen, s.key, s.protocol, s.added), s.reported)
        << "step " << i;
  }
}

void ignore_browse(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                   const char *, const char *, void *) {}
void ignore_resolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                    const char *, uint16_t, uint16_t, const unsigned char *, void *) {}
void ignore_addr(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                 const struct sockaddr *, uint32_t, void *) {}
void ignore_register(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char *,
                     const char *, const char *, void *) {}

constexpr uint32_t kNoSuchInterface = 999999;
const char kType[] = "_kelo-video._tcp";

// No daemon and no bus: the checks come first, then every call reports the daemon missing.
class NoDaemon : public testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lanpeek-test-bus", 1);
  }
};

TEST_F(NoDaemon, BadInputGetsItsErrorCode) {
  struct Case {
    const char *name;
    std::function<DNSServiceErrorType(DNSServiceRef *)> call;
    DNSServiceErrorType expected;
  };
  const std::vector<Case> cases = {
      {"browse without ref",
       [](DNSServiceRef *) {
         return DNSServiceBrowse(nullptr, 0, 0, kType, nullptr, ignore_browse, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"browse without callback",
       [](DNSServiceRef *r) { return DNSServiceBrowse(r, 0, 0, kType, nullptr, nullptr, nullptr); },
       kDNSServiceErr_BadParam},
      {"browse of no type",
       [](DNSServiceRef *r) {
         return DNSServiceBrowse(r, 0, 0, nullptr, nullptr, ignore_browse, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"browse of an empty type",
       [](DNSServiceRef *r) {
         return DNSServiceBrowse(r, 0, 0, "", nullptr, ignore_browse, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"browse of a malformed type",
       [](DNSServiceRef *r) {
         return DNSServiceBrowse(r, 0, 0, "kelo-video.tcp", nullptr, ignore_browse, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"browse on no such interface",
       [](DNSServiceRef *r) {
         return DNSServiceBrowse(r, 0, kNoSuchInterface, kType, nullptr, ignore_browse, nullptr);
       },
       kDNSServiceErr_BadInterfaceIndex},
      {"resolve of no name",
       [](DNSServiceRef *r) {
         return DNSServiceResolve(r, 0, 0, nullptr, kType, "local.", ignore_resolve, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"resolve of an empty name",
       [](DNSServiceRef *r) {
         return DNSServiceResolve(r, 0, 0, "", kType, "local.", ignore_resolve, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"resolve without callback",
       [](DNSServiceRef *r) {
         return DNSServiceResolve(r, 0, 0, "cam", kType, "local.", nullptr, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"address of no host",
       [](DNSServiceRef *r) {
         return DNSServiceGetAddrInfo(r, 0, 0, kDNSServiceProtocol_IPv4, nullptr, ignore_addr,
                                      nullptr);
       },
       kDNSServiceErr_BadParam},
      {"address of an empty host",
       [](DNSServiceRef *r) {
         return DNSServiceGetAddrInfo(r, 0, 0, kDNSServiceProtocol_IPv4, "", ignore_addr, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"IPv4 and IPv6 addresses in one query",
       [](DNSServiceRef *r) {
         return DNSServiceGetAddrInfo(r, 0, 0, kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
                                      "h.local.", ignore_addr, nullptr);
       },
       kDNSServiceErr_Unsupported},
      {"address on no such interface",
       [](DNSServiceRef *r) {
         return DNSServiceGetAddrInfo(r, 0, kNoSuchInterface, kDNSServiceProtocol_IPv4, "h.local.",
                                      ignore_addr, nullptr);
       },
       kDNSServiceErr_BadInterfaceIndex},
      {"register of a malformed type",
       [](DNSServiceRef *r) {
         return DNSServiceRegister(r, 0, 0, "dev", "_x", nullptr, nullptr, htons(80), 0, nullptr,
                                   ignore_register, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"register with TXT length and no bytes",
       [](DNSServiceRef *r) {
         return DNSServiceRegister(r, 0, 0, "dev", kType, nullptr, nullptr, htons(80), 4, nullptr,
                                   ignore_register, nullptr);
       },
       kDNSServiceErr_BadParam},
      {"register with a malformed TXT",
       [](DNSServiceRef *r) {
         return DNSServiceRegister(r, 0, 0, "dev", kType, nullptr, nullptr, htons(80), 3,
                                   "\x09"
                                   "ab",
                                   ignore_register, nullptr);
       },
       kDNSServiceErr_BadParam},
  };
  for (const auto &c : cases) {
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(c.call(&ref), c.expected) << c.name;
    EXPECT_EQ(ref, nullptr) << c.name;
  }
  EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
  EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
  DNSServiceRefDeallocate(nullptr);
}

TEST_F(NoDaemon, EveryCallReportsTheServiceNotRunning) {
  for (int round = 0; round < 2; ++round) {  // the second round meets the existing client
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, kType, nullptr, ignore_browse, nullptr),
              kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(DNSServiceResolve(&ref, 0, 0, "cam", kType, nullptr, ignore_resolve, nullptr),
              kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(DNSServiceGetAddrInfo(&ref, 0, 0, kDNSServiceProtocol_IPv4, "cam.local.", ignore_addr,
                                    nullptr),
              kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "dev", kType, nullptr, nullptr, htons(80), 0, nullptr,
                                 ignore_register, nullptr),
              kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, nullptr, kType, nullptr, nullptr, htons(80), 0,
                                 nullptr, ignore_register, nullptr),
              kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(ref, nullptr);
  }
}

// A full descriptor table is a lack of resources, whichever step of the call meets it.
TEST_F(NoDaemon, OutOfDescriptorsIsNoMemoryAndSaysSo) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // Each test runs in a process of its own: a small table is quick to fill.
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  DNSServiceRef ref = nullptr;
  const struct {
    const char *what;
    uint32_t interface;
  } cases[] = {
      {"the interface lookup's socket", lo},
      {"the ref's own descriptor", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log_capture::clear();
    EXPECT_EQ(
        DNSServiceResolve(&ref, 0, c.interface, "cam", kType, nullptr, ignore_resolve, nullptr),
        kDNSServiceErr_NoMemory);
    EXPECT_EQ(DNSServiceGetAddrInfo(&ref, 0, c.interface, kDNSServiceProtocol_IPv4, "cam.local.",
                                    ignore_addr, nullptr),
              kDNSServiceErr_NoMemory);
    EXPECT_EQ(log_capture::count(G_LOG_LEVEL_WARNING,
                                 "DNS-SD client: out of descriptors: Too many open files"),
              2u);
  }
  for (int fd : filler) close(fd);
  EXPECT_EQ(ref, nullptr);
}

TEST(AlternativeName, CountsOnAndStaysWithinALabel) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    std::string name, next;
  } cases[] = {
      {"mydev", "mydev (2)"},
      {"mydev (2)", "mydev (3)"},
      {"mydev (9)", "mydev (10)"},
      {"mydev (02)", "mydev (02) (2)"},
      {"mydev (x)", "mydev (x) (2)"},
      {"mydev ()", "mydev () (2)"},
      {std::string(63, 'a'), std::string(59, 'a') + " (2)"},
      // A two-byte character that no longer fits whole is dropped, not cut in half.
      {std::string(58, 'a') + e_acute + "bbb", std::string(58, 'a') + " (2)"},
      {std::string(57, 'a') + e_acute + "bbb", std::string(57, 'a') + e_acute + " (2)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dnswire::next_instance_name(c.name), c.next) << c.name;
    EXPECT_LE(dnswire::next_instance_name(c.name).size(), 63u);
  }
}

// Browses of a subtype reach Avahi in its own form, and replies name the service type.
TEST(Names, SubtypeBrowsesTakeAvahisFormAndReportTheServiceType) {
  struct Case {
    const char *regtype;
    const char *avahi;  // nullptr: refused
  };
  const Case cases[] = {
      {"_http._tcp", "_http._tcp"},
      {"_http._tcp.", "_http._tcp"},
      {"_http._tcp,_printer", "_printer._sub._http._tcp"},
      {"_http._tcp,_printer.", "_printer._sub._http._tcp"},
      {"_http._tcp,", nullptr},
      {"_http._tcp,_a,_b", nullptr},
      {"bogus,_printer", nullptr},
      {"_http._tcp,_pr.nter", nullptr},
  };
  for (const auto &c : cases) {
    std::string out;
    const bool ok = lanpeek_dnssd::browse_type(c.regtype, &out);
    EXPECT_EQ(ok, c.avahi != nullptr) << c.regtype;
    if (ok && c.avahi) {
      EXPECT_EQ(out, c.avahi) << c.regtype;
    }
  }
  EXPECT_EQ(lanpeek_dnssd::reported_type("_printer._sub._http._tcp"), "_http._tcp.");
  EXPECT_EQ(lanpeek_dnssd::reported_type("_http._tcp"), "_http._tcp.");
}

// The client answers every type as the faces do, and hands a registration's subtypes to the
// daemon in its form.
TEST(Names, TypesGetTheHousesAnswerAndRegistrationsTheirSubtypes) {
  for (const auto &c : service_type_cases::kCases) {
    dnswire::ServiceType parsed;
    const bool valid = dnswire::service_type_parse(c.type, &parsed) == nullptr;
    ASSERT_EQ(valid, c.valid) << c.type;
    std::string out;
    if (valid)
      EXPECT_TRUE(lanpeek_dnssd::browse_type(dnswire::regtype_text(parsed).c_str(), &out))
          << c.type;
    else
      EXPECT_FALSE(lanpeek_dnssd::valid_type(c.type)) << c.type;
  }
  std::string type;
  std::vector<std::string> subtypes;
  ASSERT_TRUE(lanpeek_dnssd::register_type("_kelo-video._TCP,_sub1,_sub2", &type, &subtypes));
  EXPECT_EQ(type, "_kelo-video._TCP");
  EXPECT_EQ(subtypes, (std::vector<std::string>{"_sub1._sub._kelo-video._TCP",
                                                "_sub2._sub._kelo-video._TCP"}));
  EXPECT_FALSE(lanpeek_dnssd::register_type("_kelo-video._tcp,sub1", &type, &subtypes));
}

}  // namespace
