// SPDX-License-Identifier: MIT
#include "engine/event_queue.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanpeek_engine {

namespace {
std::atomic<size_t> s_limit{0};
}  // namespace

size_t event_queue_limit() {
  const size_t limit = s_limit.load();
  return limit != 0 ? limit : kMaxQueuedEvents;
}

void set_event_queue_limit(size_t limit) {
  s_limit.store(limit);
}

EventQueue::~EventQueue() {
  close();
}

bool EventQueue::push(Event event, PeerView *view) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_)
    return false;
  queue_.push_back({event, peer_view_ref(view)});
  if (queue_.size() > limit_)
    fold();
  return !std::exchange(posted_, true);
}

bool EventQueue::pop(QueuedEvent *out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || queue_.empty()) {
    posted_ = false;
    return false;
  }
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void EventQueue::close() {
  std::deque<QueuedEvent> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  for (QueuedEvent &e : dropped) peer_view_unref(e.view);
}

bool EventQueue::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Each peer's entry stays where its first event was and becomes the net change since the
// caller last heard of it: an entry ADDED means the caller does not know the peer, CHANGED
// and REMOVED that it does. Daemon events fold to the first and, when it differs, the last.
void EventQueue::fold() {
  std::vector<QueuedEvent> out;
  std::vector<bool> gone;                      // entries of out folded away
  std::unordered_map<std::string, size_t> at;  // peer -> its entry in out
  size_t first_daemon = SIZE_MAX, last_daemon = SIZE_MAX;
  const auto drop = [&](size_t i) {
    peer_view_unref(std::exchange(out[i].view, nullptr));
    gone[i] = true;
  };
  for (QueuedEvent &e : queue_) {
    if (e.view == nullptr) {
      if (first_daemon == SIZE_MAX) {
        first_daemon = out.size();
      } else {
        if (last_daemon != SIZE_MAX)
          drop(std::exchange(last_daemon, SIZE_MAX));
        if (e.event == out[first_daemon].event)
          continue;
        last_daemon = out.size();
      }
      out.push_back(e);
      gone.push_back(false);
      continue;
    }
    // The domain too: a browser of several unicast domains may see one name in each.
    std::string key = peer_view_identity(e.view);
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(std::move(key), out.size());
      out.push_back(e);
      gone.push_back(false);
      continue;
    }
    QueuedEvent &was = out[it->second];
    if (was.event == Event::Added && e.event == Event::Removed) {
      peer_view_unref(e.view);
      drop(it->second);
      at.erase(it);
      continue;
    }
    if (was.event != Event::Added)  // the caller knows the peer: back again is a change
      was.event = e.event == Event::Added ? Event::Changed : e.event;
    peer_view_unref(std::exchange(was.view, e.view));
  }
  queue_.clear();
  for (size_t i = 0; i < out.size(); ++i) {
    if (!gone[i])
      queue_.push_back(out[i]);
  }
}

}  // namespace lanpeek_engine
