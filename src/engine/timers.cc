// SPDX-License-Identifier: MIT
#include "engine/timers.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

namespace lanpeek_engine {
namespace {

constexpr guint kTimerBit = 0x80000000u;
constexpr int64_t kSecond = 1000000;
// Callbacks one dispatch runs at most before the context looks at its descriptors again: ten
// thousand peers refreshed in the same second must not keep their answers waiting.
constexpr int kBatch = 64;

struct Timer {
  int64_t when;
  uint64_t seq;
  guint seconds;
  GSourceFunc fn;
  gpointer data;
};

struct Queue {
  std::mutex mutex;
  GMainContext *context = nullptr;
  // The one GLib timeout, for the earliest deadline (made again when that changes, so that a
  // test's manual clock, which stands in for GLib's timeouts, drives the queue too).
  GSource *wake = nullptr;
  int64_t wake_at = 0;
  std::set<std::tuple<int64_t, uint64_t, guint>> order;  // when, seq (arming order), id
  std::unordered_map<guint, Timer> timers;
  uint64_t seq = 0;
  guint last_id = 0;
  int64_t (*clock)() = nullptr;
  // The timer whose callback runs, on the thread that dispatches it; removing it meanwhile
  // (from any thread) sets current_cancelled.
  guint current = 0;
  GThread *current_thread = nullptr;
  bool current_cancelled = false;
};

Queue &queue() {
  static Queue &q = *new Queue;  // timers may be removed by exit handlers
  return q;
}

int64_t clock_now(const Queue &q) {
  return q.clock != nullptr ? q.clock() : g_get_monotonic_time();
}

// GLib's rounding for timeouts in seconds (without its per-host offset): to the nearest whole
// second, where less than a quarter of a second past one counts as that one. A test clock
// keeps exact seconds, as the manual clock's timeouts do.
int64_t expiration(const Queue &q, int64_t now, guint seconds) {
  int64_t when = now + static_cast<int64_t>(seconds) * kSecond;
  if (q.clock != nullptr)
    return when;
  const int64_t remainder = when % kSecond;
  if (remainder >= kSecond / 4)
    when += kSecond;
  return when - remainder;
}

// Called with q.mutex held.
void insert(Queue &q, guint id, Timer &t, int64_t when) {
  t.when = when;
  t.seq = ++q.seq;
  q.order.insert({t.when, t.seq, id});
}

gboolean on_wake(gpointer);

// Called with q.mutex held.
void drop_wake(Queue &q) {
  if (q.wake != nullptr) {
    g_source_destroy(q.wake);
    g_clear_pointer(&q.wake, g_source_unref);
  }
}

// Called with q.mutex held: the timeout is set for the earliest timer.
void rearm(Queue &q) {
  if (q.context == nullptr)
    return;
  if (q.order.empty()) {
    drop_wake(q);
    return;
  }
  const int64_t when = std::get<0>(*q.order.begin());
  if (q.wake != nullptr && q.wake_at == when)
    return;
  drop_wake(q);
  const int64_t wait_us = std::max<int64_t>(when - clock_now(q), 0);
  q.wake = g_timeout_source_new(static_cast<guint>(std::min<int64_t>((wait_us + 999) / 1000, G_MAXUINT)));
  q.wake_at = when;
  g_source_set_static_name(q.wake, "lanpeek timers");
  g_source_set_callback(q.wake, on_wake, nullptr, nullptr);
  g_source_attach(q.wake, q.context);
}

gboolean on_wake(gpointer) {
  Queue &q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // This timeout ends with the return below; the next one is made for what is left.
    if (q.wake == g_main_current_source())
      g_clear_pointer(&q.wake, g_source_unref);
  }
  for (int i = 0; i < kBatch; ++i) {
    Timer t;
    guint id;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.order.empty() || std::get<0>(*q.order.begin()) > clock_now(q))
        break;
      id = std::get<2>(*q.order.begin());
      q.order.erase(q.order.begin());
      t = q.timers.at(id);
      q.current = id;
      q.current_thread = g_thread_self();
      q.current_cancelled = false;
    }
    const gboolean again = t.fn(t.data);
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.timers.find(id);
    if (it != q.timers.end()) {
      if (again == G_SOURCE_CONTINUE && !q.current_cancelled)
        insert(q, id, it->second, expiration(q, clock_now(q), it->second.seconds));
      else
        q.timers.erase(it);
    }
    q.current = 0;
    q.current_thread = nullptr;
  }
  std::lock_guard<std::mutex> lock(q.mutex);
  rearm(q);  // at once when more are due: after a look at the descriptors
  return G_SOURCE_REMOVE;
}

}  // namespace

void timers_attach(GMainContext *context) {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.context = g_main_context_ref(context);
  rearm(q);
}

void timers_detach() {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  drop_wake(q);
  if (q.context != nullptr)
    g_clear_pointer(&q.context, g_main_context_unref);
  q.order.clear();
  q.timers.clear();
}

guint timers_add(guint seconds, GSourceFunc fn, gpointer data) {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  guint id;
  do {
    q.last_id = (q.last_id + 1) & ~kTimerBit;
    id = q.last_id | kTimerBit;
  } while (q.timers.count(id) != 0 || id == q.current);
  Timer &t = q.timers[id];
  t.seconds = seconds;
  t.fn = fn;
  t.data = data;
  insert(q, id, t, expiration(q, clock_now(q), seconds));
  if (std::get<2>(*q.order.begin()) == id)
    rearm(q);
  return id;
}

bool timers_is_timer(guint id) {
  return (id & kTimerBit) != 0;
}

void timers_remove(guint id) {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (id == q.current)
    q.current_cancelled = true;
  auto it = q.timers.find(id);
  if (it == q.timers.end())
    return;
  if (id != q.current)
    q.order.erase({it->second.when, it->second.seq, id});
  q.timers.erase(it);
  rearm(q);  // no wake-up for a timer that is gone
}

bool timers_current_cancelled() {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.current != 0 && q.current_thread == g_thread_self() && q.current_cancelled;
}

size_t timers_pending() {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.timers.size();
}

void timers_set_clock(int64_t (*now_us)()) {
  Queue &q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.clock = now_us;
  drop_wake(q);  // its wait was reckoned on the clock before
  rearm(q);
}

}  // namespace lanpeek_engine
