// SPDX-License-Identifier: MIT
// The events of one browser that its caller has not taken yet. A caller that never runs its
// context must not make the queue grow with the LAN's chatter: past a bound the queue is folded
// per peer into the net change since the caller last heard, so that it never holds more than
// about one entry per peer and nothing the caller needs to know is lost.
#ifndef LANPEEK_ENGINE_EVENT_QUEUE_H
#define LANPEEK_ENGINE_EVENT_QUEUE_H

#include <cstddef>
#include <deque>
#include <mutex>

#include "engine/engine.h"

namespace lanpeek_engine {

// A folded queue holds at most one entry per peer the caller knows plus one per peer the
// engine holds (each at most kMaxPeersPerBrowse) and two daemon events, so a fold always
// brings the queue well under the bound.
constexpr size_t kMaxQueuedEvents = 4 * kMaxPeersPerBrowse;

struct QueuedEvent {
  Event event = Event::Added;
  PeerView *view = nullptr;  // a reference of the queue's; NULL for daemon events
};

// Needs no lock. The bound of the queues made from now on; tests make it small.
size_t event_queue_limit();
void set_event_queue_limit(size_t limit);  // 0: kMaxQueuedEvents again

class EventQueue {
 public:
  explicit EventQueue(size_t limit = kMaxQueuedEvents) : limit_(limit) {}
  ~EventQueue();
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // Takes the queue's lock only. Takes a reference to view. True when the caller should post
  // a delivery: nothing was waiting to deliver the queue before.
  bool push(Event event, PeerView *view);
  // Takes the queue's lock only. The oldest event (its reference passes to the caller), or
  // false once the queue is empty or closed; an empty queue needs a new delivery posted.
  bool pop(QueuedEvent *out);
  // Takes the queue's lock only. Drops what is queued; pop returns false from now on.
  void close();
  bool closed();  // takes the queue's lock only

 private:
  void fold();  // called with mutex_ held

  const size_t limit_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<QueuedEvent> queue_;
  bool posted_ = false;
  bool closed_ = false;
};

}  // namespace lanpeek_engine

#endif
