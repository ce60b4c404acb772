// SPDX-License-Identifier: MIT
// The refs that wait for an Avahi object, in two lanes with a budget each, so that a burst of
// discovery never holds back a registration and the daemon's per-client object limit is never
// reached. Internal to liblanpeek-dnssd; the poll thread owns it (called with the poll lock
// held), the unit tests drive it with a make-believe daemon.
#ifndef LANPEEK_DNSSD_START_QUEUE_H
#define LANPEEK_DNSSD_START_QUEUE_H

#include <deque>
#include <functional>

struct _DNSServiceRef_t;

namespace lanpeek_dnssd {

enum class Lane { registration, discovery };
constexpr int kLanes = 2;

enum class StartResult {
  started,  // the ref has its object, which counts against its lane until freed
  refused,  // the daemon has no room for another object of ours: try again after a free
  failed,   // the ref has had its error reply
};

struct StartQueue {
  std::deque<_DNSServiceRef_t *> waiting[kLanes];
  unsigned objects[kLanes] = {0, 0};  // started and not yet freed
  unsigned budget[kLanes] = {0, 0};
  unsigned peak = 0;         // most objects ever held at once, both lanes
  bool daemon_full = false;  // refused by the daemon: no start until an object is freed
};

void start_queue_push(StartQueue &q, Lane lane, _DNSServiceRef_t *ref, bool front = false);
// Takes a waiting ref out of its lane; false if it was not waiting there.
bool start_queue_remove(StartQueue &q, Lane lane, _DNSServiceRef_t *ref);
// Starts waiting refs, registrations first, while their lane has room, at most limit of
// them; returns how many it started. A refusal puts the ref back at the front of its lane and
// stops until start_queue_freed; but with nothing of ours held no free will come, so the ref
// is handed to give_up instead, which reports the refusal.
// Discovery starts at most discovery_limit of them.
unsigned start_queue_pump(StartQueue &q, unsigned limit,
                          const std::function<StartResult(_DNSServiceRef_t *)> &start,
                          const std::function<void(_DNSServiceRef_t *)> &give_up,
                          unsigned discovery_limit = ~0u);
void start_queue_created(StartQueue &q, Lane lane);  // an object made outside the pump
void start_queue_freed(StartQueue &q, Lane lane);
bool start_queue_can_start(const StartQueue &q);
bool start_queue_lane_can_start(const StartQueue &q, Lane lane);

}  // namespace lanpeek_dnssd

#endif
