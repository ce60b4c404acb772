// SPDX-License-Identifier: MIT
// The manual clock behind manual_clock.h. The test executable defines g_timeout_source_new
// and g_timeout_source_new_seconds, so the library's units linked into it bind to these
// definitions instead of GLib's; while the clock is disabled they hand the call on to GLib.

#include "manual_clock.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct VirtualTimer {
  GSource source;  // first: GLib allocates the record and casts
  uint64_t serial;
  uint64_t interval_ms;
  uint64_t deadline_ms;  // guarded by s_mutex
  uint64_t dispatches;   // guarded by s_mutex
};

std::mutex s_mutex;
std::condition_variable s_changed;  // a timer was dispatched or finalized
std::atomic<bool> s_enabled{false};
std::atomic<uint64_t> s_now_ms{0};
uint64_t s_serial = 0;                        // guarded by s_mutex
uint64_t s_dispatched = 0;                    // guarded by s_mutex
std::map<uint64_t, VirtualTimer *> s_timers;  // guarded by s_mutex; live until finalized

// Called with s_mutex held.
bool due_locked(const VirtualTimer *timer) {
  return s_now_ms.load() >= timer->deadline_ms;
}

gboolean virtual_prepare(GSource *source, gint *timeout) {
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  std::lock_guard<std::mutex> lock(s_mutex);
  const bool due = due_locked(timer);
  // Not due: sleep without bound; advance_ms wakes the context.
  *timeout = due ? 0 : -1;
  return due;
}

gboolean virtual_check(GSource *source) {
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  std::lock_guard<std::mutex> lock(s_mutex);
  return due_locked(timer);
}

gboolean virtual_dispatch(GSource *source, GSourceFunc callback, gpointer user_data) {
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  gboolean again = G_SOURCE_REMOVE;
  if (callback != nullptr) {
    again = callback(user_data);
  } else {
    g_warning("Timeout source dispatched without callback. You must call g_source_set_callback().");
  }
  // Destroyed here rather than by GLib after the return, so that advance_ms, which waits for
  // this dispatch, never sees a finished one-shot timer still pending.
  if (!again)
    g_source_destroy(source);
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    // As GLib does, a timer that stays re-arms from the time of its dispatch.
    if (again)
      timer->deadline_ms = s_now_ms.load() + timer->interval_ms;
    timer->dispatches++;
    s_dispatched++;
  }
  s_changed.notify_all();
  return again;
}

void virtual_finalize(GSource *source) {
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_timers.erase(timer->serial);
  }
  s_changed.notify_all();
}

GSourceFuncs s_virtual_funcs = {virtual_prepare,  virtual_check, virtual_dispatch,
                                virtual_finalize, nullptr,       nullptr};

GSource *virtual_timer_new(uint64_t interval_ms) {
  GSource *source = g_source_new(&s_virtual_funcs, sizeof(VirtualTimer));
  g_source_set_static_name(source, "manual_clock timer");
  auto *timer = reinterpret_cast<VirtualTimer *>(source);
  timer->interval_ms = interval_ms;
  timer->dispatches = 0;
  std::lock_guard<std::mutex> lock(s_mutex);
  timer->serial = ++s_serial;
  timer->deadline_ms = s_now_ms.load() + interval_ms;
  s_timers[timer->serial] = timer;
  return source;
}

// Called with s_mutex held. A timer whose last reference another thread has just dropped is
// still in s_timers (its finalize waits for s_mutex), and GLib's getters complain about a source
// at count zero: such a timer counts as gone without asking GLib.
bool gone_locked(VirtualTimer *timer) {
  GSource *source = &timer->source;
  return g_atomic_int_get(&source->ref_count) == 0 || g_source_is_destroyed(source);
}

// Called with s_mutex held.
bool pending_locked(VirtualTimer *timer) {
  // Gone first: GLib's getter complains about a destroyed source that left its context.
  return !gone_locked(timer) && g_source_get_context(&timer->source) != nullptr;
}

template <typename Fn>
Fn real_glib(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr)
    g_error("manual_clock: GLib's %s not found", name);
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

extern "C" GSource *g_timeout_source_new(guint interval) {
  if (s_enabled.load())
    return virtual_timer_new(interval);
  static const auto real = real_glib<GSource *(*)(guint)>("g_timeout_source_new");
  return real(interval);
}

extern "C" GSource *g_timeout_source_new_seconds(guint interval) {
  if (s_enabled.load())
    return virtual_timer_new(uint64_t{interval} * 1000);
  static const auto real = real_glib<GSource *(*)(guint)>("g_timeout_source_new_seconds");
  return real(interval);
}

namespace manual_clock {

void enable() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_now_ms.store(0);
  s_dispatched = 0;
  s_enabled.store(true);
}

void disable() {
  s_enabled.store(false);
}

bool enabled() {
  return s_enabled.load();
}

void advance_ms(uint64_t ms) {
  std::vector<std::pair<uint64_t, uint64_t>> due;  // serial, dispatches before the advance
  std::vector<GMainContext *> contexts;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_now_ms.store(s_now_ms.load() + ms);
    for (auto &[serial, timer] : s_timers) {
      if (!pending_locked(timer))
        continue;
      GMainContext *context = g_source_get_context(&timer->source);
      if (std::find(contexts.begin(), contexts.end(), context) == contexts.end()) {
        contexts.push_back(g_main_context_ref(context));
      }
      if (due_locked(timer))
        due.emplace_back(serial, timer->dispatches);
    }
  }
  for (GMainContext *context : contexts) {
    g_main_context_wakeup(context);
    g_main_context_unref(context);
  }

  std::unique_lock<std::mutex> lock(s_mutex);
  // A bound for a loop that never takes its timer; far beyond what a loaded sanitizer build
  // needs to dispatch one, and never reached by a passing test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto settled = [&due] {
    for (const auto &[serial, before] : due) {
      auto it = s_timers.find(serial);
      if (it == s_timers.end())
        continue;
      if (it->second->dispatches > before || gone_locked(it->second))
        continue;
      return false;
    }
    return true;
  };
  // Destruction by another thread does not notify: look again every millisecond.
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    s_changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

uint64_t now_ms() {
  return s_now_ms.load();
}

size_t pending() {
  std::lock_guard<std::mutex> lock(s_mutex);
  size_t n = 0;
  for (auto &entry : s_timers) {
    if (pending_locked(entry.second))
      n++;
  }
  return n;
}

size_t pending_with_interval_ms(uint64_t interval_ms) {
  std::lock_guard<std::mutex> lock(s_mutex);
  size_t n = 0;
  for (auto &entry : s_timers) {
    if (pending_locked(entry.second) && entry.second->interval_ms == interval_ms)
      n++;
  }
  return n;
}

size_t dispatched() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_dispatched;
}

}  // namespace manual_clock
