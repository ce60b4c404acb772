// SPDX-License-Identifier: MIT
// Host threads calling every discovery entry point at random while DNS-SD replies, socket
// hang-ups, timers and address events arrive: no sanitizer report, no call that does not
// return, nothing left behind.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "discovery_fixture.h"

namespace discovery_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHostThreads = 8;
constexpr auto kDuration = std::chrono::seconds(3);
// Longest a single call may take before the test counts it as hung.
constexpr auto kCallBound = std::chrono::seconds(5);

void free_list(GList *list) {
  g_list_free_full(list, [](gpointer p) {
    lanpeek_delivery_item_free(static_cast<lanpeek_delivery_item *>(p));
  });
}

void host_call(std::mt19937 &rng) {
  // Mostly snapshots, so that runs live long enough to cache and address peers.
  const unsigned op = rng() % 4096;
  if (op < 2500) {
    free_list(lanpeek_discover());
  } else if (op < 4060) {
    if (GHashTable *table = lanpeek_discover_hash(static_cast<int>(op % 2))) {
      g_hash_table_destroy(table);
    }
  } else if (op < 4090) {
    lanpeek_init(nullptr, nullptr, nullptr, nullptr);
  } else {
    lanpeek_destroy();
  }
}

// Answers whatever the library has asked for, as a busy LAN would. Holding the discovery
// lock keeps the library from deallocating a ref between listing and answering it.
void answer_live_refs(std::mt19937 &rng) {
  const auto live = dnssd_double::live_refs();
  // A hang-up ends the whole run; now and then is enough.
  if (!live.empty() && rng() % 200 == 0)
    dnssd_double::hang_up(live[rng() % live.size()].ref);
  for (const auto &info : live) {
    if (!dnssd_double::is_live(info.ref))
      continue;
    const std::string peer = "peer" + std::to_string(rng() % 40);
    const DNSServiceFlags more = rng() % 2 ? kDNSServiceFlagsMoreComing : 0;
    switch (info.kind) {
      case Kind::Browse:
        dnssd_double::queue_browse(info.ref, (rng() % 4 ? kDNSServiceFlagsAdd : 0) | more,
                                   kBrowseInterface, 0, peer);
        break;
      case Kind::Resolve:
        dnssd_double::queue_resolve(
            info.ref, more, kBrowseInterface, rng() % 20 ? 0 : kDNSServiceErr_Unknown,
            info.name + ".local",
            dnssd_double::txt(
                {"macaddress=a2b2c3d4e5f" + std::to_string(rng() % 10), "product=cam"}));
        break;
      case Kind::AddrInfo:
        dnssd_double::queue_addr(
            info.ref, (rng() % 5 ? kDNSServiceFlagsAdd : 0) | more, kBrowseInterface, 0,
            rng() % 3 ? "198.18.1." + std::to_string(rng() % 250 + 1) : std::string("169.254.3.4"),
            static_cast<uint32_t>(rng() % 3));
        break;
      default:
        break;
    }
  }
}

void play_network(std::mt19937 &rng) {
  lanpeek_internal::with_discovery_lock([&] { answer_live_refs(rng); });
  // Timers are dispatched on the discovery thread, which needs the lock.
  if (rng() % 10 == 0)
    manual_clock::advance_ms(1000);
}

TEST_F(DiscoveryTest, StressHostThreadsAgainstRepliesHangUpsAndAddressEvents) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> last_progress[kHostThreads + 2];
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  };
  for (auto &p : last_progress) p = now_ms();

  std::vector<std::thread> threads;
  for (int i = 0; i < kHostThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(1000 + i);
      while (!stop) {
        host_call(rng);
        last_progress[i] = now_ms();
        g_usleep(rng() % 100);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop) {
      play_network(rng);
      last_progress[kHostThreads] = now_ms();
      g_usleep(200);  // pacing only: the host threads keep the library busy meanwhile
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(11);
    while (!stop) {
      if (rng() % 2) {
        libnet_double::fire_ipv4();
      } else {
        libnet_double::fire_ipv6();
      }
      last_progress[kHostThreads + 1] = now_ms();
      g_usleep(50 * 1000);
    }
  });

  const auto deadline = Clock::now() + kDuration;
  while (Clock::now() < deadline) {
    g_usleep(50 * 1000);
    for (int i = 0; i < kHostThreads + 2; ++i) {
      const int64_t stalled = now_ms() - last_progress[i];
      if (stalled > std::chrono::duration_cast<std::chrono::milliseconds>(kCallBound).count()) {
        fprintf(stderr, "thread %d made no progress for %lld ms\n", i,
                static_cast<long long>(stalled));
        abort();
      }
    }
  }
  stop = true;
  for (auto &t : threads) t.join();
  lanpeek_destroy();
  EXPECT_TRUE(dnssd_double::live_refs().empty());
}

}  // namespace
}  // namespace discovery_test
