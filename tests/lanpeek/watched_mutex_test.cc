// SPDX-License-Identifier: MIT
// The discovery tests rely on the lock telling them a thread waits for it; this is that promise.
#include "watched_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using lanpeek_internal::WatchedMutex;

std::mutex s_seen_mutex;
std::vector<std::pair<const void *, bool>> s_seen;

void record(const void *lock, bool waiting) {
  std::lock_guard<std::mutex> guard(s_seen_mutex);
  s_seen.emplace_back(lock, waiting);
}

std::vector<std::pair<const void *, bool>> seen() {
  std::lock_guard<std::mutex> guard(s_seen_mutex);
  return s_seen;
}

TEST(WatchedMutex, ReportsAWaiterBeforeItBlocksAndAgainOnceItHoldsTheLock) {
  lanpeek_internal::set_lock_wait_observer(record);
  WatchedMutex lock;
  {
    std::lock_guard<WatchedMutex> free_lock(lock);
  }
  EXPECT_TRUE(seen().empty()) << "a lock taken without waiting is not reported";

  std::atomic<bool> acquired{false};
  std::thread waiter;
  {
    std::lock_guard<WatchedMutex> held(lock);
    waiter = std::thread([&] {
      std::lock_guard<WatchedMutex> guard(lock);
      acquired = true;
    });
    // The waiter is reported while the lock is still ours, and cannot have taken it.
    while (seen().empty())
      std::this_thread::yield();
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(seen(), (std::vector<std::pair<const void *, bool>>{{&lock, true}}));
  }
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(seen(), (std::vector<std::pair<const void *, bool>>{{&lock, true}, {&lock, false}}));
  lanpeek_internal::set_lock_wait_observer(nullptr);
}

}  // namespace
