// SPDX-License-Identifier: MIT
#include "poll_loop.h"

#include <avahi-common/timeval.h>
#include <glib.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ref_delivery.h"

namespace lanpeek_dnssd {

namespace {

struct Watch {
  int fd;
  AvahiWatchEvent events;
  AvahiWatchEvent revents = AvahiWatchEvent(0);  // of the last poll
  AvahiWatchCallback callback;
  void *userdata;
  bool dead = false;
};

struct Timeout {
  bool enabled;
  struct timeval expiry;
  AvahiTimeoutCallback callback;
  void *userdata;
  bool dead = false;
};

// Guarded by s_mutex. Only the loop's thread deletes what was freed, at the start of a turn,
// so that a callback may free any watch or timeout, its own included. Never destroyed: the
// thread outlives static destruction at exit.
std::mutex s_mutex;
std::vector<Watch *> &s_watches = *new std::vector<Watch *>;
std::vector<Timeout *> &s_timeouts = *new std::vector<Timeout *>;
bool s_garbage = false;
int s_wake_fd = -1;
pthread_t s_thread;
AvahiPoll s_api;

// Called with s_mutex held, from any thread.
void wake() {
  if (pthread_equal(pthread_self(), s_thread))
    return;  // it looks at everything again before it sleeps
  const uint64_t one = 1;
  while (write(s_wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

AvahiWatch *watch_new(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback cb,
                      void *userdata) {
  auto *w = new Watch{fd, events, AvahiWatchEvent(0), cb, userdata};
  s_watches.push_back(w);
  wake();
  return reinterpret_cast<AvahiWatch *>(w);
}

void watch_update(AvahiWatch *a, AvahiWatchEvent events) {
  auto *w = reinterpret_cast<Watch *>(a);
  if (w->events == events)
    return;
  w->events = events;
  wake();
}

AvahiWatchEvent watch_get_events(AvahiWatch *a) {
  return reinterpret_cast<Watch *>(a)->revents;
}

void watch_free(AvahiWatch *a) {
  reinterpret_cast<Watch *>(a)->dead = true;
  s_garbage = true;
  wake();
}

AvahiTimeout *timeout_new(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback cb,
                          void *userdata) {
  auto *t = new Timeout{tv != nullptr, tv != nullptr ? *tv : timeval{0, 0}, cb, userdata};
  s_timeouts.push_back(t);
  wake();
  return reinterpret_cast<AvahiTimeout *>(t);
}

void timeout_update(AvahiTimeout *a, const struct timeval *tv) {
  auto *t = reinterpret_cast<Timeout *>(a);
  t->enabled = tv != nullptr;
  if (tv != nullptr)
    t->expiry = *tv;
  wake();
}

void timeout_free(AvahiTimeout *a) {
  reinterpret_cast<Timeout *>(a)->dead = true;
  s_garbage = true;
  wake();
}

// Called with s_mutex held, on the loop's thread.
void collect_garbage() {
  if (!s_garbage)
    return;
  s_garbage = false;
  std::erase_if(s_watches, [](Watch *w) {
    const bool dead = w->dead;
    if (dead)
      delete w;
    return dead;
  });
  std::erase_if(s_timeouts, [](Timeout *t) {
    const bool dead = t->dead;
    if (dead)
      delete t;
    return dead;
  });
}

// Milliseconds until the first timeout is due: -1 for none, 0 for one due already.
// Called with s_mutex held.
int poll_timeout_ms() {
  const Timeout *first = nullptr;
  for (const Timeout *t : s_timeouts) {
    if (!t->dead && t->enabled &&
        (first == nullptr || avahi_timeval_compare(&t->expiry, &first->expiry) < 0))
      first = t;
  }
  if (first == nullptr)
    return -1;
  const AvahiUsec left = -avahi_age(&first->expiry);
  // A millisecond more, or it wakes just before it is due.
  return left <= 0 ? 0 : static_cast<int>(left / 1000 + 1);
}

// How long a reply may wait for the others of its batch before its ref is signalled. The
// daemon answers a burst of requests over a second or two, a message or two at a time; a few
// milliseconds let the caller's thread take dozens at once instead of waking for each, at a
// cost far below what a resolve takes on the network.
constexpr int64_t kSignalBatchUs = 3000;
// After poll() itself failed (no memory, more descriptors than the limit allows): how long
// the thread waits before it tries again, so that a lasting failure is not a busy loop.
constexpr int kPollFailurePauseMs = 10;

// The poll timeout, shortened to when the batch of signals is due; signals it when it is.
// Called with s_mutex held, on the loop's thread.
int with_batch_due(int timeout) {
  const int64_t since = lanpeek_dnssd_common::ref_signals_marked_since();
  if (since < 0)
    return timeout;
  const int64_t left = since + kSignalBatchUs - g_get_monotonic_time();
  if (left <= 0) {
    lanpeek_dnssd_common::ref_signals_flush();
    return timeout;
  }
  const int ms = static_cast<int>((left + 999) / 1000);
  return timeout < 0 ? ms : std::min(timeout, ms);
}

void *run(void *name) {
  pthread_setname_np(pthread_self(), static_cast<const char *>(name));
  lanpeek_dnssd_common::ref_signals_batch(true);
  std::vector<pollfd> fds;
  std::vector<Watch *> polled;
  std::vector<Timeout *> due;
  std::unique_lock lock(s_mutex);
  for (;;) {
    collect_garbage();
    fds.assign(1, pollfd{s_wake_fd, POLLIN, 0});
    polled.clear();
    for (Watch *w : s_watches) {
      w->revents = AvahiWatchEvent(0);
      if (!w->dead && w->events != 0) {
        fds.push_back({w->fd, static_cast<short>(w->events), 0});
        polled.push_back(w);
      }
    }
    const int timeout = with_batch_due(poll_timeout_ms());
    lock.unlock();
    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR)
      poll(nullptr, 0, kPollFailurePauseMs);
    lock.lock();
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      while (read(s_wake_fd, &value, sizeof value) < 0 && errno == EINTR) {
      }
    }
    // Every watch that is ready, then every timeout that is due, in one turn; what a callback
    // frees is skipped, what it adds waits for the next turn.
    for (size_t i = 0; n > 0 && i < polled.size(); ++i) {
      Watch *w = polled[i];
      // A descriptor closed under its watch is an error, not a poll that returns at once for
      // ever.
      const short revents = fds[i + 1].revents;
      const auto ready =
          AvahiWatchEvent((revents & (w->events | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)) |
                          ((revents & POLLNVAL) ? AVAHI_WATCH_ERR : 0));
      if (w->dead || ready == 0)
        continue;
      w->revents = ready;
      w->callback(reinterpret_cast<AvahiWatch *>(w), w->fd, ready, w->userdata);
    }
    due.clear();
    for (Timeout *t : s_timeouts) {
      if (!t->dead && t->enabled && avahi_age(&t->expiry) >= 0)
        due.push_back(t);
    }
    for (Timeout *t : due) {
      if (t->dead || !t->enabled || avahi_age(&t->expiry) < 0)
        continue;  // freed or moved by an earlier callback of this turn
      t->enabled = false;
      t->callback(reinterpret_cast<AvahiTimeout *>(t), t->userdata);
    }
  }
  return nullptr;
}

}  // namespace

bool poll_loop_start(const char *name) {
  if (s_wake_fd >= 0)
    return true;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return false;
  s_api.userdata = nullptr;
  s_api.watch_new = watch_new;
  s_api.watch_update = watch_update;
  s_api.watch_get_events = watch_get_events;
  s_api.watch_free = watch_free;
  s_api.timeout_new = timeout_new;
  s_api.timeout_update = timeout_update;
  s_api.timeout_free = timeout_free;
  std::lock_guard lock(s_mutex);
  s_wake_fd = fd;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int error = pthread_create(&s_thread, &attr, run, const_cast<char *>(name));
  pthread_attr_destroy(&attr);
  if (error != 0) {
    close(fd);
    s_wake_fd = -1;
    return false;
  }
  return true;
}

const AvahiPoll *poll_loop_api() {
  return &s_api;
}

void poll_loop_lock() {
  s_mutex.lock();
}

void poll_loop_unlock() {
  s_mutex.unlock();
}

}  // namespace lanpeek_dnssd
