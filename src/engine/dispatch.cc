// SPDX-License-Identifier: MIT
#include "engine/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "engine/callback_scope.h"

namespace lanpeek_engine {

struct Dispatcher {
  std::atomic<int> refs{1};
  GMainContext *context = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex.
  std::deque<std::function<void()>> queue;
  GSource *source = nullptr;  // the idle source while one is attached
  bool closed = false;
  // Written under mutex; read without it only by the wait check below.
  std::atomic<GThread *> running{nullptr};  // the thread inside a fn, or none
};

namespace {

// Guarded by s_waits_mutex, which is taken last and never held while waiting: which dispatcher
// each thread waits for in dispatcher_close.
std::mutex s_waits_mutex;
std::map<GThread *, Dispatcher *> s_waits;

// Called with s_waits_mutex held. True when the thread running d's fn waits, directly or through
// others, for a dispatcher whose fn the calling thread runs: two callbacks freeing each other's
// handle on two threads. Waiting then would never end.
bool wait_would_cycle(Dispatcher *d) {
  GThread *self = g_thread_self();
  for (size_t hops = 0; d != nullptr && hops <= s_waits.size(); ++hops) {
    GThread *owner = d->running.load();
    if (owner == nullptr)
      return false;
    if (owner == self)
      return true;
    auto it = s_waits.find(owner);
    d = it != s_waits.end() ? it->second : nullptr;
  }
  return false;
}

// Needs no lock.
void dispatcher_unref(gpointer data) {
  auto *d = static_cast<Dispatcher *>(data);
  if (d->refs.fetch_sub(1) != 1)
    return;
  g_main_context_unref(d->context);
  delete d;
}

// Runs on the dispatcher's context; takes the dispatcher's lock, never around a fn.
gboolean dispatch_queued(gpointer data) {
  auto *d = static_cast<Dispatcher *>(data);
  // A bounded batch per turn, so that a busy producer cannot starve the caller's other sources.
  for (int i = 0; i < 64; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      if (d->closed || d->queue.empty()) {
        if (d->source == g_main_current_source()) {
          g_source_unref(d->source);
          d->source = nullptr;
        }
        return G_SOURCE_REMOVE;
      }
      fn = std::move(d->queue.front());
      d->queue.pop_front();
      d->running = g_thread_self();
    }
    {
      // A lanpeek_destroy from the callback must not wait for a teardown that waits for it.
      lanpeek_engine::CallbackScope scope;
      fn();
      fn = nullptr;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->running = nullptr;
    d->idle.notify_all();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

Dispatcher *dispatcher_new(GMainContext *context) {
  auto *d = new Dispatcher;
  d->context = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  return d;
}

void dispatcher_post(Dispatcher *d, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(d->mutex);
  if (d->closed) {
    lock.unlock();
    return;  // fn (and what it holds) is destroyed here, outside the lock
  }
  d->queue.push_back(std::move(fn));
  if (d->source != nullptr)
    return;
  d->source = g_idle_source_new();
  g_source_set_priority(d->source, G_PRIORITY_DEFAULT);
  d->refs.fetch_add(1);
  g_source_set_callback(d->source, dispatch_queued, d, dispatcher_unref);
  g_source_attach(d->source, d->context);
}

void dispatcher_close(Dispatcher *d) {
  if (d == nullptr)
    return;
  std::deque<std::function<void()>> dropped;
  GSource *source;
  {
    std::unique_lock<std::mutex> lock(d->mutex);
    d->closed = true;
    dropped.swap(d->queue);
    // A callback running on another thread finishes before close returns; the caller's own
    // callback (a free from inside it) cannot be waited for and needs not be, nor one that
    // waits in its turn for the caller's callback (both would wait for ever): that one is
    // past its start and nothing of the dispatcher runs after it.
    const auto done = [d] {
      GThread *owner = d->running.load();
      if (owner == nullptr || owner == g_thread_self())
        return true;
      std::lock_guard<std::mutex> waits(s_waits_mutex);
      return wait_would_cycle(d);
    };
    // Registered before the first look, so that of two threads closing each other's
    // dispatcher at least the later one sees the cycle.
    {
      std::lock_guard<std::mutex> waits(s_waits_mutex);
      s_waits[g_thread_self()] = d;
    }
    d->idle.wait(lock, done);
    {
      std::lock_guard<std::mutex> waits(s_waits_mutex);
      s_waits.erase(g_thread_self());
    }
    source = d->source;
    d->source = nullptr;
  }
  if (source != nullptr) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  dropped.clear();
  dispatcher_unref(d);
}

}  // namespace lanpeek_engine
