// SPDX-License-Identifier: MIT
#include "start_queue.h"

#include <algorithm>

namespace lanpeek_dnssd {

namespace {

unsigned held(const StartQueue &q) {
  return q.objects[0] + q.objects[1];
}

bool lane_can_start(const StartQueue &q, int lane) {
  return !q.waiting[lane].empty() && q.objects[lane] < q.budget[lane];
}

}  // namespace

void start_queue_push(StartQueue &q, Lane lane, _DNSServiceRef_t *ref, bool front) {
  auto &w = q.waiting[static_cast<int>(lane)];
  if (front) {
    w.push_front(ref);
  } else {
    w.push_back(ref);
  }
}

bool start_queue_remove(StartQueue &q, Lane lane, _DNSServiceRef_t *ref) {
  auto &w = q.waiting[static_cast<int>(lane)];
  auto it = std::find(w.begin(), w.end(), ref);
  if (it == w.end())
    return false;
  w.erase(it);
  return true;
}

bool start_queue_can_start(const StartQueue &q) {
  return !q.daemon_full && (lane_can_start(q, 0) || lane_can_start(q, 1));
}

bool start_queue_lane_can_start(const StartQueue &q, Lane lane) {
  return !q.daemon_full && lane_can_start(q, static_cast<int>(lane));
}

unsigned start_queue_pump(StartQueue &q, unsigned limit,
                          const std::function<StartResult(_DNSServiceRef_t *)> &start,
                          const std::function<void(_DNSServiceRef_t *)> &give_up,
                          unsigned discovery_limit) {
  unsigned started = 0, discovery_started = 0;
  while (started < limit && !q.daemon_full) {
    int lane = lane_can_start(q, 0)                                          ? 0
               : discovery_started < discovery_limit && lane_can_start(q, 1) ? 1
                                                                             : -1;
    if (lane < 0)
      break;
    if (lane == 1)
      ++discovery_started;
    _DNSServiceRef_t *ref = q.waiting[lane].front();
    q.waiting[lane].pop_front();
    switch (start(ref)) {
      case StartResult::started:
        ++started;
        start_queue_created(q, static_cast<Lane>(lane));
        break;
      case StartResult::refused:
        if (held(q) == 0) {
          give_up(ref);
          break;
        }
        q.waiting[lane].push_front(ref);
        q.daemon_full = true;
        break;
      case StartResult::failed:
        break;
    }
  }
  return started;
}

void start_queue_created(StartQueue &q, Lane lane) {
  ++q.objects[static_cast<int>(lane)];
  q.peak = std::max(q.peak, held(q));
}

void start_queue_freed(StartQueue &q, Lane lane) {
  --q.objects[static_cast<int>(lane)];
  q.daemon_full = false;
}

}  // namespace lanpeek_dnssd
