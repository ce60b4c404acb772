// SPDX-License-Identifier: MIT
// The poll thread's loop: what callbacks may do to their own and each other's watches and
// timeouts, and work handed to it from another thread.
#include "poll_loop.h"

#include <avahi-common/timeval.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using lanpeek_dnssd::poll_loop_api;
using lanpeek_dnssd::poll_loop_lock;
using lanpeek_dnssd::poll_loop_start;
using lanpeek_dnssd::poll_loop_unlock;

// What the callbacks did, in order; written on the loop's thread with its lock held.
std::vector<std::string> s_seen;
std::mutex s_done_mutex;
std::condition_variable s_done;

void note(const std::string &what) {
  s_seen.push_back(what);
  std::lock_guard lock(s_done_mutex);
  s_done.notify_all();
}

// Waits (as a liveness bound, not a measurement) until the callbacks have noted n things.
bool wait_for(size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    poll_loop_lock();
    const size_t seen = s_seen.size();
    poll_loop_unlock();
    if (seen >= n)
      return true;
    std::unique_lock lock(s_done_mutex);
    if (s_done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

struct Pair {
  AvahiTimeout *self = nullptr, *other = nullptr;
  const char *name;
};

// Frees itself and the other timeout of the pair, which was due in the same turn.
void free_both(AvahiTimeout *, void *data) {
  auto *p = static_cast<Pair *>(data);
  note(p->name);
  poll_loop_api()->timeout_free(p->self);
  poll_loop_api()->timeout_free(p->other);
}

// Reads its eventfd and, on the second event, stops watching and frees itself.
void on_readable(AvahiWatch *w, int fd, AvahiWatchEvent event, void *) {
  uint64_t value;
  ASSERT_EQ(read(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
  note("readable " + std::to_string(value) + (event & AVAHI_WATCH_IN ? " in" : ""));
  if (s_seen.size() == 2) {
    poll_loop_api()->watch_update(w, AvahiWatchEvent(0));
    poll_loop_api()->watch_free(w);
  }
}

class PollLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(poll_loop_start("poll-loop-test"));
    poll_loop_lock();
    s_seen.clear();
    poll_loop_unlock();
  }
};

TEST_F(PollLoop, ACallbackMayFreeItsOwnTimeoutAndOneDueInTheSameTurn) {
  static Pair a{nullptr, nullptr, "a"}, b{nullptr, nullptr, "b"};
  struct timeval past;
  avahi_elapse_time(&past, 0, 0);
  poll_loop_lock();
  const AvahiPoll *api = poll_loop_api();
  a.self = b.other = api->timeout_new(api, &past, free_both, &a);
  b.self = a.other = api->timeout_new(api, &past, free_both, &b);
  poll_loop_unlock();
  ASSERT_TRUE(wait_for(1));
  // One more turn at least: the one freed by the other never runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  poll_loop_lock();
  EXPECT_EQ(s_seen.size(), 1u);
  poll_loop_unlock();
}

TEST_F(PollLoop, WorkFromAnotherThreadWakesItAndAFreedWatchIsNeverCalledAgain) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  poll_loop_lock();
  poll_loop_api()->watch_new(poll_loop_api(), fd, AVAHI_WATCH_IN, on_readable, nullptr);
  poll_loop_unlock();
  for (uint64_t n : {3u, 4u}) {
    std::thread([fd, n] {
      ASSERT_EQ(write(fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    }).join();
    ASSERT_TRUE(wait_for(n == 3 ? 1 : 2));
  }
  // Readable again, but its watch is gone.
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  poll_loop_lock();
  EXPECT_EQ(s_seen, (std::vector<std::string>{"readable 3 in", "readable 4 in"}));
  poll_loop_unlock();
  close(fd);
}

}  // namespace
