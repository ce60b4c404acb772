// SPDX-License-Identifier: MIT
// The rtnetlink libnet against a real kernel, in a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_network.h"

namespace {

using test_network::run;
using test_network::run_in_peer;
using test_network::wait_until;

// The defaulted comparison lets whole event lists be checked against expected ones.
struct Event {
  std::string device;
  std::string address;
  bool operator==(const Event &) const = default;
};

// Collects the events of one subscription; its address is the subscription's user data.
struct Recorder {
  // Guards both vectors, which the library's event thread fills while the test reads them.
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::thread::id> threads;

  // Returns a copy, so the caller can compare and print without holding up the event thread.
  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // Returns as soon as n events are in. More may follow, so a test that wants an exact number must
  // also rule out late ones.
  bool wait_for(size_t n) {
    return wait_until([&] { return size() >= n; });
  }
  bool saw(const std::string &address) {
    auto all = snapshot();
    return std::any_of(all.begin(), all.end(),
                       [&](const Event &e) { return e.address == address; });
  }
};

// Runs on the event thread. The device name and address are turned into strings of our own, so
// nothing kept here points into the callback's arguments. The event and its thread id go in under
// one lock and stay paired by index.
void record(Recorder *recorder, int family, const char *device, const void *address) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, address, text, sizeof text);
  std::lock_guard lock(recorder->mutex);
  recorder->events.push_back({device ? device : "(null)", text});
  recorder->threads.push_back(std::this_thread::get_id());
}

void on_ipv4(const char *device, const void *address, void *user_data) {
  record(static_cast<Recorder *>(user_data), AF_INET, device, address);
}

void on_ipv6(const char *device, const void *address, void *user_data) {
  record(static_cast<Recorder *>(user_data), AF_INET6, device, address);
}

class NetLan : public ::testing::Test {
 protected:
  // On a skip initialised_ stays false, so the TearDown that still follows makes no unmatched
  // net_deinit.
  void SetUp() override {
    std::string why = test_network::enter();
    if (!why.empty()) {
      test_network::leave();
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(net_init(), 0);
    initialised_ = true;
  }

  // The order matters. Blocked callbacks are released first, because unsubscribing waits for a
  // running callback and would hang. Subscriptions go next, while the recorders in kept_ still
  // exist, as those are destroyed only with the fixture.
  void TearDown() override {
    for (auto &release : on_teardown_) {
      release();
    }
    // Results are ignored, since a handle may already be gone, as when a callback unsubscribed
    // itself.
    for (auto [handle, ipv6] : subscriptions_) {
      ipv6 ? net_device_ipv6_event_address_unsubscribe(handle)
           : net_device_ipv4_event_address_unsubscribe(handle);
    }
    for (net_device_t device : devices_) {
      net_device_free(device);
    }
    if (initialised_) {
      net_deinit();
    }
    test_network::leave();
  }

  // The fixture owns the handle and frees it in TearDown, so tests must not free it themselves.
  net_device_t device(const std::string &name) {
    net_device_t handle = nullptr;
    EXPECT_EQ(net_get_device_by_name(name.c_str(), &handle), 0) << name;
    if (handle) {
      devices_.push_back(handle);
    }
    return handle;
  }

  // Remembers the family with the handle, because each family has its own unsubscribe function and
  // refuses the other's handles.
  net_subscription_t subscribe(const std::string &name, bool ipv6, Recorder *recorder) {
    net_subscription_t handle = 0;
    int result =
        ipv6 ? net_device_ipv6_event_address_subscribe(device(name), 0, on_ipv6, recorder, &handle)
             : net_device_ipv4_event_address_subscribe(device(name), 0, on_ipv4, recorder, &handle);
    EXPECT_EQ(result, 0);
    EXPECT_NE(handle, 0u);
    subscriptions_.push_back({handle, ipv6});
    return handle;
  }

  // Takes the handle off the list before the call, so TearDown does not unsubscribe it again. The
  // list has no lock: when another thread calls this, the test thread must leave the list alone
  // until it has joined.
  int unsubscribe(net_subscription_t handle) {
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const auto &s) { return s.first == handle; });
    if (it == subscriptions_.end()) {
      return -1;
    }
    bool ipv6 = it->second;
    subscriptions_.erase(it);
    return ipv6 ? net_device_ipv6_event_address_unsubscribe(handle)
                : net_device_ipv4_event_address_unsubscribe(handle);
  }

  // A sanitizer may start a helper thread of its own with the first thread the process makes.
  void warm_up_threads() { unsubscribe(subscribe("vA", false, &keep<Recorder>())); }

  // Callback state lives as long as the fixture, so that a test failing half-way leaves
  // nothing for a late callback to write to before TearDown unsubscribes.
  template <typename T>
  T &keep() {
    auto object = std::make_shared<T>();
    kept_.push_back(object);
    return *object;
  }

  bool initialised_ = false;
  // shared_ptr<void> holds objects of different types and still runs the right destructor for
  // each.
  std::vector<std::shared_ptr<void>> kept_;
  // Whatever must happen before TearDown may unsubscribe, such as opening a gate that a callback
  // waits on.
  std::vector<std::function<void()>> on_teardown_;
  std::vector<net_device_t> devices_;
  // The flag is true for an IPv6 subscription.
  std::vector<std::pair<net_subscription_t, bool>> subscriptions_;
};

TEST_F(NetLan, EachAddedAddressFiresOnceOnItsFamilyAndNothingElseFires) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  ASSERT_TRUE(test_network::add_veth("vC", "vD"));
  // One recorder per family, so an event delivered to the wrong family shows up in the wrong list.
  Recorder &ipv4 = keep<Recorder>(), &ipv6 = keep<Recorder>();
  subscribe("vA", false, &ipv4);
  subscribe("vA", true, &ipv6);

  // A second address on a device that already has one counts as well.
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  ASSERT_TRUE(run("ip addr add 198.18.0.2/24 dev vA"));
  ASSERT_TRUE(run("ip addr add 2001:db8::1/64 dev vA nodad"));
  ASSERT_TRUE(run("ip addr add 2001:db8::2/64 dev vA nodad"));
  // Both must be in before the deletions below, so that the additions are seen as separate events.
  ASSERT_TRUE(ipv4.wait_for(2));
  ASSERT_TRUE(ipv6.wait_for(2));

  // None of these adds an address to vA.
  ASSERT_TRUE(run("ip addr del 198.18.0.2/24 dev vA"));
  ASSERT_TRUE(run("ip addr del 2001:db8::2/64 dev vA"));
  // A new lifetime makes the kernel announce a known address again, which must not count as an
  // addition.
  ASSERT_TRUE(run("ip addr change 198.18.0.1/24 dev vA valid_lft 600 preferred_lft 300"));
  ASSERT_TRUE(run("ip addr change 2001:db8::1/64 dev vA valid_lft 600 preferred_lft 300 nodad"));
  // Addresses on another device, and below on the peer's end of the pair, must not reach
  // subscriptions on vA.
  ASSERT_TRUE(run("ip addr add 198.18.5.1/24 dev vC"));
  ASSERT_TRUE(run("ip addr add 2001:db8:5::1/64 dev vC nodad"));
  ASSERT_TRUE(run_in_peer("ip addr add 198.18.0.9/24 dev vB"));
  ASSERT_TRUE(run_in_peer("ip addr add 2001:db8::9/64 dev vB nodad"));

  // Notifications arrive in order, so once these re-added addresses are in, anything the
  // commands above fired would be in too.
  ASSERT_TRUE(run("ip addr add 198.18.0.2/24 dev vA"));
  ASSERT_TRUE(run("ip addr add 2001:db8::2/64 dev vA nodad"));
  ASSERT_TRUE(ipv4.wait_for(3));
  ASSERT_TRUE(ipv6.wait_for(3));
  EXPECT_EQ(ipv4.snapshot(),
            (std::vector<Event>{{"vA", "198.18.0.1"}, {"vA", "198.18.0.2"}, {"vA", "198.18.0.2"}}));
  EXPECT_EQ(
      ipv6.snapshot(),
      (std::vector<Event>{{"vA", "2001:db8::1"}, {"vA", "2001:db8::2"}, {"vA", "2001:db8::2"}}));

  // All on one thread of the library's, not the test's.
  std::vector<std::thread::id> threads = ipv4.threads;
  threads.insert(threads.end(), ipv6.threads.begin(), ipv6.threads.end());
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                          [&](std::thread::id id) { return id == threads.front(); }));
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Covers three outcomes: ::1 passes detection, ::66 fails because the peer has it, and ::2 skips
// detection.
TEST_F(NetLan, Ipv6AddressFiresOnceWhenDuplicateDetectionPassesAndNeverWhenItFails) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  // Short probes, and no random delay before the first.
  ASSERT_TRUE(run("sysctl -qw net.ipv6.neigh.vA.retrans_time_ms=20"));
  ASSERT_TRUE(run("sysctl -qw net.ipv6.conf.vA.router_solicitation_delay=0"));
  ASSERT_TRUE(run_in_peer("ip addr add 2001:db8::66/64 dev vB nodad"));
  Recorder &ipv6 = keep<Recorder>();
  subscribe("vA", true, &ipv6);

  // Tentative first, then valid: two notifications for one address.
  ASSERT_TRUE(run("ip addr add 2001:db8::1/64 dev vA"));
  // The peer holds this one already.
  ASSERT_TRUE(run("ip addr add 2001:db8::66/64 dev vA"));
  // Waits until the kernel itself shows the failure, so the missing event is not just one that has
  // yet to come.
  ASSERT_TRUE(wait_until([] {
    return test_network::output("ip -6 addr show dev vA").find("dadfailed") != std::string::npos;
  })) << test_network::output("ip -6 addr show dev vA");
  // Added after the failure as a marker. Once its event has arrived, one for ::66 would have
  // arrived before it.
  ASSERT_TRUE(run("ip addr add 2001:db8::2/64 dev vA nodad"));
  ASSERT_TRUE(wait_until([&] { return ipv6.saw("2001:db8::1") && ipv6.saw("2001:db8::2"); }));
  auto events = ipv6.snapshot();
  // Detection for ::1 may end before or after ::2 is added, so the order of arrival is not fixed.
  std::sort(events.begin(), events.end(),
            [](const Event &a, const Event &b) { return a.address < b.address; });
  EXPECT_EQ(events, (std::vector<Event>{{"vA", "2001:db8::1"}, {"vA", "2001:db8::2"}}));
}

TEST_F(NetLan, NothingFiresAfterUnsubscribe) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  ASSERT_TRUE(test_network::add_veth("vC", "vD"));
  Recorder &dropped = keep<Recorder>(), &kept = keep<Recorder>();
  net_subscription_t handle = subscribe("vA", false, &dropped);
  subscribe("vC", false, &kept);
  ASSERT_EQ(unsubscribe(handle), 0);
  // Calls the library directly, because the fixture's unsubscribe would return -1 for a forgotten
  // handle without asking it.
  EXPECT_NE(net_device_ipv4_event_address_unsubscribe(handle), 0) << "a handle is good once";

  // vA goes first. When the later event for vC has been recorded, one for vA would have been
  // delivered already, so no fixed delay is needed.
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  ASSERT_TRUE(run("ip addr add 198.18.1.1/24 dev vC"));
  ASSERT_TRUE(kept.wait_for(1));
  EXPECT_EQ(dropped.size(), 0u);
}

// A gate for holding a callback: entered tells the test that the callback is running, release lets
// it go on. Both are guarded by the mutex, while finished is atomic so it can be read without it.
struct Blocking {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  std::atomic<bool> finished{false};

  // Can be called more than once, which happens when a test opens the gate and TearDown does so
  // again.
  void open() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  }
};

void blocking_callback(const char *, const void *, void *user_data) {
  auto *b = static_cast<Blocking *>(user_data);
  std::unique_lock lock(b->mutex);
  b->entered = true;
  b->changed.notify_all();
  // The wait gives up the mutex, so the test can see entered and set release. The predicate also
  // covers a gate opened before the callback got here, which then passes straight through.
  b->changed.wait(lock, [&] { return b->release; });
  b->finished = true;
}

TEST_F(NetLan, UnsubscribeWaitsForTheRunningCallback) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  // Keeps the event thread going, so that unsubscribe has no thread to join.
  Recorder &other = keep<Recorder>();
  subscribe("vA", true, &other);
  Blocking &blocking = keep<Blocking>();
  // Registered before the callback can start, so a failed assertion further down does not leave
  // TearDown waiting on a closed gate.
  on_teardown_.push_back([&] { blocking.open(); });
  net_subscription_t handle = 0;
  // Subscribes directly, since the fixture's helper always passes the recording callbacks. The
  // handle is therefore added to the list by hand.
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(device("vA"), 0, blocking_callback, &blocking,
                                                    &handle),
            0);
  subscriptions_.push_back({handle, false});
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  {
    std::unique_lock lock(blocking.mutex);
    // The callback must be inside the gate before unsubscribe is called, or there would be nothing
    // to wait for.
    ASSERT_TRUE(
        blocking.changed.wait_for(lock, std::chrono::seconds(5), [&] { return blocking.entered; }));
  }
  std::atomic<bool> calling{false};
  bool finished_when_returned = false;
  // Needs its own thread, as the call should block until this one opens the gate.
  std::thread unsubscriber([&] {
    calling = true;
    EXPECT_EQ(unsubscribe(handle), 0);
    // Read right after unsubscribe returns, so it is true only if the callback had finished by
    // then.
    finished_when_returned = blocking.finished;
  });
  ASSERT_TRUE(wait_until([&] { return calling.load(); }));
  // Gives an unsubscribe that does not wait the time to return early; not a synchronisation.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  blocking.open();
  // The join also makes the plain bool written by that thread readable here.
  unsubscriber.join();
  EXPECT_TRUE(finished_when_returned);
}

// Blocks in its first call until released, then records like a Recorder.
struct Stalling {
  Blocking gate;
  Recorder recorder;
};

void stalling_callback(const char *device, const void *address, void *user_data) {
  auto *s = static_cast<Stalling *>(user_data);
  // The first call finds the recorder empty and blocks. It records its event only after the gate
  // opens, so the second call sees size 1 and goes straight on.
  if (s->recorder.size() == 0) {
    blocking_callback(device, address, &s->gate);
  }
  record(&s->recorder, AF_INET, device, address);
}

TEST_F(NetLan, BurstBeyondTheSocketBufferLosesNoAddress) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  Stalling &stalling = keep<Stalling>();
  on_teardown_.push_back([&] { stalling.gate.open(); });
  net_subscription_t handle = 0;
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(device("vA"), 0, stalling_callback, &stalling,
                                                    &handle),
            0);
  subscriptions_.push_back({handle, false});
  // This one address holds the event thread inside the callback. It lies outside the range used
  // for the burst, so it stays distinct.
  ASSERT_TRUE(run("ip addr add 198.19.255.1/32 dev vA"));
  {
    std::unique_lock lock(stalling.gate.mutex);
    ASSERT_TRUE(stalling.gate.changed.wait_for(lock, std::chrono::seconds(5),
                                               [&] { return stalling.gate.entered; }));
  }
  // With the event thread held up, this many notifications overflow its socket.
  constexpr int kBurst = 4000;
  // The process id keeps test runs on the same machine from sharing the file.
  std::string batch = "/tmp/lanpeek-net-burst-" + std::to_string(getpid());
  {
    FILE *f = fopen(batch.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < kBurst; ++i) {
      fprintf(f, "addr add 198.19.%d.%d/32 dev vA\n", i / 250, i % 250 + 1);
    }
    fclose(f);
  }
  // The result is kept and asserted only after unlink, so a failure does not leave the file
  // behind.
  bool added = run("ip -batch " + batch);
  unlink(batch.c_str());
  ASSERT_TRUE(added);
  stalling.gate.open();

  // The burst plus the address that stalled the thread, 4001 in all.
  ASSERT_TRUE(stalling.recorder.wait_for(kBurst + 1)) << stalling.recorder.size();
  auto events = stalling.recorder.snapshot();
  std::vector<std::string> addresses;
  for (const Event &e : events) {
    addresses.push_back(e.address);
  }
  // std::unique only finds neighbours, so the list is sorted first. The order of arrival is not
  // part of what is checked.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::unique(addresses.begin(), addresses.end()), addresses.end())
      << "an address reported twice";
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kBurst + 1));
}

struct SelfRemoving {
  net_subscription_t handle = 0;
  std::atomic<int> calls{0};
  // Starts at 1, so the 0 the test looks for can only come from the callback's own call.
  std::atomic<int> unsubscribe_result{1};
};

void self_removing_callback(const char *, const void *, void *user_data) {
  auto *s = static_cast<SelfRemoving *>(user_data);
  // The result is stored before calls goes up, so a test that sees calls at 1 reads the final
  // result. An unsubscribe that waited for the running callback here would wait for itself.
  s->unsubscribe_result = net_device_ipv4_event_address_unsubscribe(s->handle);
  ++s->calls;
}

TEST_F(NetLan, CallbackCanUnsubscribeItselfAndTheEventThreadStillGoes) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  warm_up_threads();
  // Counted after the warm-up, so a helper thread started along with the first one is already
  // included.
  size_t threads_before = test_network::threads();
  SelfRemoving &self = keep<SelfRemoving>();
  // The library writes the handle into self, where the callback reads it. The address that
  // triggers the callback is added only after this call has returned.
  ASSERT_EQ(net_device_ipv4_event_address_subscribe(device("vA"), 0, self_removing_callback, &self,
                                                    &self.handle),
            0);
  subscriptions_.push_back({self.handle, false});
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  ASSERT_TRUE(wait_until([&] { return self.calls == 1; }));
  EXPECT_EQ(self.unsubscribe_result, 0);
  // That was the last subscription: its thread ends on its own.
  EXPECT_TRUE(wait_until([&] { return test_network::threads() == threads_before; }));

  // A new subscription gets a new thread; the removed one stays silent.
  Recorder &later = keep<Recorder>();
  subscribe("vA", false, &later);
  ASSERT_TRUE(run("ip addr add 198.18.0.2/24 dev vA"));
  ASSERT_TRUE(later.wait_for(1));
  // The second address has reached the new subscription by now, so a call to the removed one would
  // have shown.
  EXPECT_EQ(self.calls, 1);
}

TEST_F(NetLan, SubscribeCyclesLeakNoDescriptorOrThread) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  // Present before the first subscription, so the zero events expected at the end show that
  // existing addresses are not reported.
  ASSERT_TRUE(run("ip addr add 198.18.0.1/24 dev vA"));
  warm_up_threads();
  size_t descriptors = test_network::open_descriptors();
  size_t threads = test_network::threads();
  Recorder &recorder = keep<Recorder>();
  for (int i = 0; i < 100; ++i) {
    // Nests inside the fixture's own init, so the count goes from 1 to 2 and back in each round.
    ASSERT_EQ(net_init(), 0);
    net_device_t *active = nullptr;
    ASSERT_EQ(net_device_switching_get_active_devices(&active), 0);
    net_device_array_free(active);
    net_device_t vA = nullptr;
    ASSERT_EQ(net_get_device_by_name("vA", &vA), 0);
    net_subscription_t ipv4 = 0, ipv6 = 0;
    ASSERT_EQ(net_device_ipv4_event_address_subscribe(vA, 0, on_ipv4, &recorder, &ipv4), 0);
    ASSERT_EQ(net_device_ipv6_event_address_subscribe(vA, 0, on_ipv6, &recorder, &ipv6), 0);
    // Freed while both subscriptions are live, which shows that they do not depend on the caller's
    // device handle.
    net_device_free(vA);
    ASSERT_EQ(net_deinit(), 0);
    // Unsubscribing both leaves no subscription, so the next round has to start the event thread
    // anew. That is what would make a leak add up over 100 rounds.
    ASSERT_EQ(net_device_ipv4_event_address_unsubscribe(ipv4), 0);
    ASSERT_EQ(net_device_ipv6_event_address_unsubscribe(ipv6), 0);
  }
  // Compared at once and exactly, so the last unsubscribe must have closed its descriptors before
  // returning.
  EXPECT_EQ(test_network::open_descriptors(), descriptors);
  EXPECT_EQ(test_network::threads(), threads);
  EXPECT_EQ(recorder.size(), 0u) << "addresses present at subscription are not new";
}

// Needs the fixture's net_init. A failed query gives a marker entry, so it cannot be mistaken for
// an empty list of devices.
std::vector<std::string> active_names() {
  std::vector<std::string> names;
  net_device_t *devices = nullptr;
  if (net_device_switching_get_active_devices(&devices) != 0) {
    return {"(failed)"};
  }
  for (net_device_t *d = devices; *d; ++d) {
    const char *name = nullptr;
    net_device_get_name(*d, &name);
    names.push_back(name ? name : "(null)");
  }
  net_device_array_free(devices);
  return names;
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &name : names) {
    out += name + " ";
  }
  return out;
}

TEST_F(NetLan, ActiveDevicesAreUpWithCarrierAndAddressDefaultRouteFirst) {
  ASSERT_TRUE(test_network::add_veth("vA", "vB"));
  ASSERT_TRUE(test_network::add_veth("vC", "vD"));
  ASSERT_TRUE(run("ip addr add 198.18.1.1/24 dev vA"));
  ASSERT_TRUE(run("ip addr add 198.18.2.1/24 dev vC"));
  // Left out: lo; up without an address; with an address but down; up with an address but
  // no carrier.
  ASSERT_TRUE(run("ip addr add 127.0.0.2/8 dev lo"));
  ASSERT_TRUE(test_network::add_veth("vE", "vF"));
  // The address is added before the link goes down, so being down is the only thing that rules vI
  // out.
  ASSERT_TRUE(test_network::add_veth("vI", "vJ") && run("ip addr add 198.18.3.1/24 dev vI") &&
              run("ip link set dev vI down"));
  ASSERT_TRUE(test_network::add_veth("vG", "vH", false));
  ASSERT_TRUE(run("ip addr add 198.18.4.1/24 dev vG"));

  // The cases build on one another: routes are changed, not reset, and the expected order is that
  // after the commands so far. Without a default route vA comes before vC. With metrics 200 on vA
  // and 100 on vC the lower one wins, so vC leads.
  struct Case {
    std::vector<std::string> routes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"vA", "vC"}},
      {{"ip route add default via 198.18.2.2 dev vC"}, {"vC", "vA"}},
      {{"ip route replace default via 198.18.1.2 dev vA"}, {"vA", "vC"}},
      {{"ip route del default", "ip route add default via 198.18.1.2 metric 200",
        "ip route add default via 198.18.2.2 metric 100"},
       {"vC", "vA"}},
      // A default route on a device that is not active does not count.
      {{"ip route flush exact 0.0.0.0/0", "ip route add default via 198.18.4.2 dev vG onlink"},
       {"vA", "vC"}},
  };
  for (const Case &c : cases) {
    // The commands of a case run in order, since a later one may rely on an earlier one having
    // removed the old route.
    for (const std::string &route : c.routes) {
      ASSERT_TRUE(run(route));
    }
    // Carrier shows up in the link flags a little after the link comes up.
    EXPECT_TRUE(wait_until([&] { return active_names() == c.expected; }))
        << "after " << joined(c.routes) << "got " << joined(active_names()) << "wanted "
        << joined(c.expected);
  }

  // Looks the device up by name and reads the name back, so a handle is tied to the device it was
  // asked for.
  net_device_t vC = device("vC");
  const char *name = nullptr;
  ASSERT_EQ(net_device_get_name(vC, &name), 0);
  EXPECT_STREQ(name, "vC");
}

}  // namespace
