// SPDX-License-Identifier: MIT
// The dns_sd.h service calls over avahi-daemon's D-Bus interface.
//
// One D-Bus connection, driven by one poll thread (poll_loop.cc), serves every ref, and only the
// poll thread talks to the daemon: a call hands its ref to the poll thread through a queue and an
// eventfd and returns; so does DNSServiceRefDeallocate. The daemon's objects are made by calls
// whose replies are awaited in parallel (bus.cc); their events run on the poll thread with the
// poll lock held and only queue replies on their ref and signal its eventfd. User callbacks
// run inside DNSServiceProcessResult on the caller's thread.
//
// This file makes, starts, budgets and frees the daemon's objects; what they signal becomes
// replies in discovery_events.cc (browsers, resolvers, record browsers) and register.cc
// (entry groups).
//
// Lock order: the poll lock, then s_ops_mutex or a ref's mutex. Callers take the poll lock
// only while there is no connection to hand work to (first use, after the bus went away).
// DNSServiceProcessResult takes only the ref's mutex and never holds it across a user
// callback, so callbacks may call any dns_sd.h function.

#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <dbus/dbus.h>
#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bus.h"
#include "bus_seam.h"
#include "client.h"
#include "daemon_back.h"
#include "names.h"
#include "poll_loop.h"
#include "ref.h"
#include "start_queue.h"

namespace lanpeek_dnssd {

namespace {

// avahi-daemon allows 1024 objects per client; stay well below so that a burst of a thousand
// peers waits here instead of being refused there. Registrations have room of their own, so
// that discovery, however busy, never holds one back.
constexpr unsigned kDiscoveryObjects = 512;
constexpr unsigned kRegistrationObjects = 64;
// Replies that discovery leaves to registrations: a burst of resolvers that a daemon still
// busy with its start-up answers late must not hold a service's announcement back.
constexpr unsigned kRegistrationPending = 16;
// Resolve calls awaited at once. A call holds its reply slot until the daemon has resolved,
// which takes a second or more for a service whose answer it does not take in one go: with
// every slot held so, resolves would wait on each other. Beyond these, a resolve that needs
// one answer gets a resolver as any other, whose creation holds a slot only briefly.
constexpr unsigned kMaxResolveCalls = 64;
// A resolver the daemon has not ended this long after its start is ended here.
constexpr unsigned kResolveDeadlineMs = 7000;
// A resolve call's, counted from the call: long enough for a daemon busy with a burst to read
// it late and still resolve.
constexpr unsigned kResolveCallDeadlineMs = 30000;

std::mutex s_init_mutex;
std::atomic<bool> s_poll{false};  // the poll thread runs; set once under s_init_mutex

// Guarded by the poll lock. The containers are never destroyed: the poll thread outlives
// static destruction at exit.
std::unordered_set<DNSServiceRef> &s_live = *new std::unordered_set<DNSServiceRef>;
StartQueue &s_starts = *new StartQueue{{}, {0, 0}, {kRegistrationObjects, kDiscoveryObjects}};
std::deque<Binding *> &s_reap = *new std::deque<Binding *>;  // to free outside their events
AvahiTimeout *s_work_timeout = nullptr;                      // starts waiting refs, then reaps
bool s_work_due = false;  // s_work_timeout is due: every update of it wakes the poll once more
// Resolves waiting for their first answer, oldest first, one list per time allowed. Every one
// of a list has the same time after its start, so one timeout, due for the oldest, serves them
// all: one each would cost the poll two wake-ups per resolver and a longer list of timeouts to
// search on every turn.
struct Deadlines {
  unsigned ms;
  std::list<Binding *> list;
  AvahiTimeout *timeout = nullptr;
};
Deadlines &s_resolver_deadlines = *new Deadlines{kResolveDeadlineMs, {}};
Deadlines &s_call_deadlines = *new Deadlines{kResolveCallDeadlineMs, {}};
unsigned s_refusals = 0;  // creations the daemon refused for too many objects, then retried
unsigned s_frees = 0;     // frees sent: the daemon handles them in order with the creations

// Copies of the start queue's figures for lanpeek_dnssd_get_stats, which takes no lock.
std::atomic<uint32_t> s_stat_objects{0}, s_stat_peak{0}, s_stat_waiting{0}, s_stat_refusals{0};

// What callers know of the connection without the poll lock; written with the poll lock held.
std::atomic<bool> s_have_client{false};  // a connection to the bus is open
std::atomic<bool> s_running{false};      // and the daemon is there

// Work handed to the poll thread. Guarded by s_ops_mutex; s_wake_fd is readable while s_ops
// is not empty.
struct Op {
  DNSServiceRef ref;
  bool free;  // else: start
};
std::mutex s_ops_mutex;
std::vector<Op> &s_ops = *new std::vector<Op>;
int s_wake_fd = -1;  // set once with s_poll

// ---- helpers -----------------------------------------------------------------------------

}  // namespace

AvahiIfIndex avahi_interface(uint32_t interface) {
  return interface == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interface);
}

namespace {

const AvahiPoll *poll_api() {
  return poll_loop_api();
}

// ---- daemon objects and the wait queue -----------------------------------------------------

Lane lane_of(RefKind kind) {
  return kind == RefKind::registration ? Lane::registration : Lane::discovery;
}

void deadline_timeout(AvahiTimeout *, void *);

// Called with the poll lock held.
void arm_deadline(Binding *b, Deadlines &d) {
  avahi_elapse_time(&b->deadline_at, d.ms, 0);
  b->deadline = d.list.insert(d.list.end(), b);
  b->deadlines = &d.list;
  b->has_deadline = true;
  if (d.list.size() > 1)
    return;  // the timeout is due for an older one already
  const AvahiPoll *api = poll_api();
  if (d.timeout == nullptr) {
    d.timeout = api->timeout_new(api, &b->deadline_at, deadline_timeout, &d);
  } else {
    api->timeout_update(d.timeout, &b->deadline_at);
  }
}

}  // namespace

// The timeout stays due for it: it finds the next oldest when it fires.
// Called with the poll lock held.
void clear_deadline(Binding *b) {
  if (!b->has_deadline)
    return;
  b->deadlines->erase(b->deadline);
  b->has_deadline = false;
}

namespace {

// Called with the poll lock held.
void free_binding(Binding *b) {
  clear_deadline(b);
  if (b->retry != nullptr)
    poll_api()->timeout_free(b->retry);
  if (b->object != nullptr) {
    // An object whose creation is still on the way keeps its place in the budget until its
    // Free goes out: the daemon may have made it already.
    if (bus_object_free(b->object)) {
      start_queue_freed(s_starts, lane_of(b->kind));
      ++s_frees;
    }
  }
  delete b;
}

void publish_client_state();
void requeue_refused(Binding *b);

// Frees what waits to be freed: each free is one message sent without waiting.
// Called with the poll lock held.
void reap_now() {
  while (!s_reap.empty()) {
    Binding *b = s_reap.front();
    s_reap.pop_front();
    free_binding(b);
  }
}

void pump();

// Called with the poll lock held.
void publish_stats() {
  s_stat_objects = s_starts.objects[0] + s_starts.objects[1];
  s_stat_peak = s_starts.peak;
  s_stat_waiting = static_cast<uint32_t>(s_starts.waiting[0].size() + s_starts.waiting[1].size());
  s_stat_refusals = s_refusals;
}

// A waiting ref could have its creation sent now. Called with the poll lock held.
bool can_start_now() {
  const unsigned pending = bus_pending();
  return bus_daemon_running() &&
         ((pending < kBusMaxPending && start_queue_lane_can_start(s_starts, Lane::registration)) ||
          (pending + kRegistrationPending < kBusMaxPending &&
           start_queue_lane_can_start(s_starts, Lane::discovery)));
}

// On the poll thread, with the poll lock held.
void work_timeout(AvahiTimeout *, void *) {
  s_work_due = false;
  bus_close_if_lost();
  // Frees first: the daemon handles a connection's calls in order, so the room they make is
  // there for the creations sent after them.
  reap_now();
  pump();
  // With every reply slot taken, the next turn waits for a reply (which schedules it): a
  // timeout due at once would keep the poll from ever reading the replies.
  if (!s_reap.empty() || can_start_now())
    schedule_work();
  publish_stats();
}

}  // namespace

// Has the poll thread reap freed objects and start waiting refs on its next turn; safe from
// any thread, as Avahi wakes the poll thread for a timeout that is due.
// Called with the poll lock held.
void schedule_work() {
  if (s_work_due)
    return;
  s_work_due = true;
  const AvahiPoll *api = poll_api();
  struct timeval now = {0, 0};
  if (s_work_timeout == nullptr) {
    s_work_timeout = api->timeout_new(api, &now, work_timeout, nullptr);
  } else {
    api->timeout_update(s_work_timeout, &now);
  }
}

// Ends the ref's daemon object and gives its place to a waiting ref, on the poll thread's next
// turn, outside the object's own event. Called with the poll lock held.
void drop_object(DNSServiceRef ref) {
  Binding *b = ref->binding;
  if (b == nullptr)
    return;
  ref->binding = nullptr;
  b->ref = nullptr;
  s_reap.push_back(b);
  schedule_work();
}

// Called with the poll lock held.
void reap_object(RefKind kind, BusObject *object) {
  s_reap.push_back(new Binding{nullptr, kind, object, {}});
  schedule_work();
}

// Called with the poll lock held.
void object_started(RefKind kind) {
  start_queue_created(s_starts, lane_of(kind));
}

// Called with the poll lock held.
void requeue_first(DNSServiceRef ref) {
  ref->waiting = true;
  start_queue_push(s_starts, lane_of(ref->kind), ref, true);
}

// Queues the terminal error of a ref and ends its daemon side.
// Called with the poll lock held.
void fail_ref(DNSServiceRef ref, DNSServiceErrorType error) {
  if (ref->failed)
    return;
  ref->failed = true;
  if (ref->waiting) {
    start_queue_remove(s_starts, lane_of(ref->kind), ref);
    ref->waiting = false;
  }
  Reply reply;
  reply.error = error;
  if (ref->kind == RefKind::registration) {
    reply.name = ref->name;
    reply.type = with_dot(ref->type.c_str());
    reply.domain = with_dot(ref->domain.empty() ? "local" : ref->domain.c_str());
  }
  ref_push(ref, std::move(reply), false);
  drop_object(ref);
}

// Called with the poll lock held.
bool client_usable() {
  return bus_daemon_running();
}

// A failure while the daemon is not running is the daemon going away, whatever error came
// with it. Called with the poll lock held.
DNSServiceErrorType failure_of(int avahi_error) {
  return client_usable() ? map_avahi_error(avahi_error) : kDNSServiceErr_ServiceNotRunning;
}

namespace {

// The daemon ends a resolver it cannot finish after 5 s; one that it never ends must not hold
// its place in the budget for ever. On the poll thread, with the poll lock held.
void deadline_timeout(AvahiTimeout *timeout, void *data) {
  std::list<Binding *> &list = static_cast<Deadlines *>(data)->list;
  while (!list.empty() && avahi_age(&list.front()->deadline_at) >= 0) {
    Binding *b = list.front();
    clear_deadline(b);
    if (b->ref != nullptr)
      resolve_failed(b->ref, AVAHI_ERR_TIMEOUT);  // frees b later, on the next turn
  }
  poll_loop_api()->timeout_update(timeout, list.empty() ? nullptr : &list.front()->deadline_at);
}

// ---- starting daemon objects ---------------------------------------------------------------

// The creation call of a ref's object. Called with the poll lock held.
DBusMessage *creation_call(DNSServiceRef ref) {
  const int32_t interface = avahi_interface(ref->interface), protocol = AVAHI_PROTO_UNSPEC;
  const char *domain = ref->domain.c_str(), *type = ref->type.c_str(), *name = ref->name.c_str();
  DBusMessage *m = nullptr;
  switch (ref->kind) {
    case RefKind::browse: {
      const uint32_t flags = 0;
      if ((m = bus_server_call("ServiceBrowserNew")) != nullptr) {
        dbus_message_append_args(m, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                                 DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING, &domain,
                                 DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
      }
      break;
    }
    case RefKind::resolve: {
      const uint32_t flags = ref->without_address ? AVAHI_LOOKUP_NO_ADDRESS : 0;
      const int32_t aprotocol = AVAHI_PROTO_UNSPEC;
      if ((m = bus_server_call(ref->by_call ? "ResolveService" : "ServiceResolverNew")) !=
          nullptr) {
        dbus_message_append_args(m, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32, &protocol,
                                 DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING,
                                 &domain, DBUS_TYPE_INT32, &aprotocol, DBUS_TYPE_UINT32, &flags,
                                 DBUS_TYPE_INVALID);
      }
      break;
    }
    case RefKind::address:
      m = record_browser_call(ref);
      break;
    case RefKind::registration:
      m = bus_server_call("EntryGroupNew");
      break;
  }
  return m;
}

BusKind bus_kind(DNSServiceRef ref) {
  switch (ref->kind) {
    case RefKind::browse:
      return BusKind::service_browser;
    case RefKind::resolve:
      return ref->by_call ? BusKind::resolve_call : BusKind::service_resolver;
    case RefKind::address:
      return BusKind::record_browser;
    case RefKind::registration:
      break;
  }
  return BusKind::entry_group;
}

// Sends the creation of the ref's daemon object; its answer comes to bus_object_created.
// Called with the poll lock held and the daemon running.
int start_object(DNSServiceRef ref) {
  if (ref->kind == RefKind::registration && ref->name.empty())
    ref->name = bus_host_name();  // the default name is the host's
  if (ref->kind == RefKind::resolve)
    ref->by_call = ref->once && bus_resolve_calls() < kMaxResolveCalls;
  auto *b = new Binding{ref, ref->kind, nullptr, {}};
  b->frees_before = s_frees;
  b->object = bus_object_new(b, bus_kind(ref), creation_call(ref));
  if (b->object == nullptr) {
    delete b;
    return AVAHI_ERR_NO_MEMORY;
  }
  // A resolver's deadline is armed when the daemon answers the creation (bus_object_created):
  // its resolver starts then. A resolve call has no such answer, and the daemon answers it
  // when its own resolver gives up; its deadline, counted from the call, is for a daemon that
  // never does.
  ref->binding = b;
  if (ref->by_call)
    arm_deadline(b, s_call_deadlines);
  return AVAHI_OK;
}

// Starts waiting refs while there is room, a few per turn of the loop.
// On the poll thread, with the poll lock held.
void pump() {
  // A turn starts as many as the connection can await replies for.
  const unsigned pending = bus_pending();
  if (!client_usable() || pending >= kBusMaxPending)
    return;
  const unsigned room = kBusMaxPending - pending;
  start_queue_pump(
      s_starts, room,
      [](DNSServiceRef ref) {
        ref->waiting = false;
        const int error = start_object(ref);
        if (error == AVAHI_OK)
          return StartResult::started;
        if (error == AVAHI_ERR_TOO_MANY_OBJECTS) {
          ++s_refusals;
          ref->waiting = true;
          return StartResult::refused;
        }
        fail_ref(ref, failure_of(error));
        return StartResult::failed;
      },
      [](DNSServiceRef ref) {
        ref->waiting = false;
        fail_ref(ref, kDNSServiceErr_NoMemory);
      },
      room > kRegistrationPending ? room - kRegistrationPending : 0);
}

// Takes the poll thread's part of a call. On the poll thread, with the poll lock held.
void take_start(DNSServiceRef ref) {
  if (ref->freeing)
    return;  // deallocated before it could start: its free follows in the same batch
  ref->live = true;
  s_live.insert(ref);
  if (!client_usable()) {
    // The daemon went away after the call: the ref hears of it as any live ref does.
    fail_ref(ref, kDNSServiceErr_ServiceNotRunning);
    return;
  }
  ref->waiting = true;
  start_queue_push(s_starts, lane_of(ref->kind), ref);
}

// Takes the poll thread's part of a deallocation. On the poll thread, with the poll lock held.
void take_free(DNSServiceRef ref) {
  if (ref->waiting) {
    start_queue_remove(s_starts, lane_of(ref->kind), ref);
    ref->waiting = false;
  }
  if (ref->live) {
    s_live.erase(ref);
    ref->live = false;
  }
  drop_object(ref);
  ref_release_from_poll(ref);
}

// On the poll thread, with the poll lock held, when s_wake_fd is readable.
void ops_ready(AvahiWatch *, int fd, AvahiWatchEvent, void *) {
  uint64_t value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
  std::vector<Op> ops;
  {
    std::lock_guard lock(s_ops_mutex);
    ops.swap(s_ops);
  }
  // A ref made and deallocated within one batch never costs the daemon anything.
  for (const Op &op : ops) {
    if (op.free)
      op.ref->freeing = true;
  }
  for (const Op &op : ops) {
    if (!op.free)
      take_start(op.ref);
  }
  for (const Op &op : ops) {
    if (op.free)
      take_free(op.ref);
  }
  schedule_work();
}

// Called with no lock held.
void post(DNSServiceRef ref, bool free) {
  bool wake;
  {
    std::lock_guard lock(s_ops_mutex);
    wake = s_ops.empty();
    s_ops.push_back({ref, free});
  }
  if (wake) {
    const uint64_t one = 1;
    while (write(s_wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// Creates the poll thread on first use. Called with no lock held.
bool ensure_poll() {
  std::lock_guard lock(s_init_mutex);
  if (s_poll)
    return true;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return false;
  if (!poll_loop_start("lanpeek-dnssd")) {
    close(wake);
    return false;
  }
  {
    PollLock poll_lock;
    poll_api()->watch_new(poll_api(), wake, AVAHI_WATCH_IN, ops_ready, nullptr);
  }
  s_wake_fd = wake;
  s_poll = true;
  return true;
}

// Called with the poll lock held. The daemon counts as back as soon as calls made now succeed:
// in its REGISTERING state already (it probes its host name meanwhile), so that an entry group
// committed then is probed alongside the host name instead of after it.
void publish_client_state() {
  s_have_client = bus_connected();
  const bool usable = client_usable();
  const bool back = usable && !s_running;
  s_running = usable;
  if (back)
    daemon_back_notify();
}

// Opens the connection when there is none or it was lost. Called with the poll lock held.
void ensure_client() {
  bus_open(poll_api());
  publish_client_state();
}

}  // namespace

void poll_lock() {
  poll_loop_lock();
}

void poll_unlock() {
  poll_loop_unlock();
}

bool poll_started() {
  return s_poll;
}

// Makes sure a connection exists, which follows the daemon by itself. Only without one does
// the caller wait for the poll lock. Called with no lock held.
bool client_known() {
  if (!ensure_poll())
    return false;
  if (!s_have_client) {
    PollLock lock;
    ensure_client();
  }
  return true;
}

// Hands a fully checked ref to the poll thread, which makes its daemon object when there is
// room; a creation's failure comes as the ref's one error reply. On failure the ref is
// destroyed and *out stays untouched. Called with no lock held.
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out, DNSServiceFlags flags) {
  if (!client_known() || !s_running) {
    ref_destroy(ref);
    return kDNSServiceErr_ServiceNotRunning;
  }
  // kDNSServiceFlagsShareConnection: *out is a connection, and the ref replies through it.
  if (const DNSServiceErrorType error = lanpeek_dnssd_common::ref_share_if_asked(ref, *out, flags);
      error != kDNSServiceErr_NoError) {
    ref_destroy(ref);
    return error;
  }
  ref_hand_to_poll(ref);
  post(ref, false);
  *out = ref;
  return kDNSServiceErr_NoError;
}

// Called with no lock held.
DNSServiceRef new_ref_or_null(RefKind kind, void *callback, void *context, uint32_t interface) {
  DNSServiceRef ref = ref_new(kind, callback, context);
  if (ref == nullptr) {
    out_of_resources(errno);
    return nullptr;
  }
  ref->interface = interface;
  return ref;
}

// On the poll thread, with the poll lock held, inside the connection's dispatch.
void bus_object_created(Binding *b, int error) {
  if (error == AVAHI_OK) {
    DNSServiceRef ref = b->ref;
    if (ref != nullptr && ref->kind == RefKind::registration && !add_service(ref, b))
      fail_ref(ref, failure_of(AVAHI_ERR_DISCONNECTED));
    // A daemon busy with a burst answers creations late: a deadline counted from our call
    // would end, and start again, resolvers it has only just begun, adding to its load.
    if (ref != nullptr && ref->kind == RefKind::resolve && !ref->answered && !b->has_deadline)
      arm_deadline(b, s_resolver_deadlines);
    schedule_work();  // room for the next creation
    return;
  }
  b->object = nullptr;
  start_queue_freed(s_starts, lane_of(b->kind));
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  if (error != AVAHI_ERR_TOO_MANY_OBJECTS) {
    if (ref->kind == RefKind::resolve)
      resolve_failed(ref, error);
    else
      fail_ref(ref, failure_of(error));
    return;
  }
  requeue_refused(b);
}

// On the poll thread, with the poll lock held, inside the connection's dispatch.
void bus_object_resolved(Binding *b, int error, DBusMessage *reply) {
  // The daemon let go of its resolver as it answered.
  b->object = nullptr;
  start_queue_freed(s_starts, Lane::discovery);
  ++s_frees;
  schedule_work();
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  clear_deadline(b);
  if (error == AVAHI_ERR_TOO_MANY_OBJECTS) {
    requeue_refused(b);
  } else if (error != AVAHI_OK) {
    resolve_failed(ref, error);
  } else {
    resolve_found(ref, reply);
    // Nothing more will come: a reply without the arguments is no answer.
    if (!ref->answered)
      resolve_failed(ref, AVAHI_ERR_INVALID_OBJECT);
  }
}

namespace {

// The daemon had no room for the creation of b's ref: it waits, first in line, for one of ours
// to go. With none of ours held, none will. Frees sent after it made room that it did not see,
// so it tries again at once. On the poll thread, with the poll lock held.
void requeue_refused(Binding *b) {
  DNSServiceRef ref = b->ref;
  ++s_refusals;
  const bool freed_since = b->frees_before != s_frees;
  drop_object(ref);
  if (s_starts.objects[0] + s_starts.objects[1] == 0 && !freed_since) {
    fail_ref(ref, kDNSServiceErr_NoMemory);
    return;
  }
  requeue_first(ref);
  if (!freed_since)
    s_starts.daemon_full = true;
}

}  // namespace

bool client_seam_idle() {
  std::lock_guard lock(s_ops_mutex);
  return s_ops.empty() && !s_work_due;
}

// On the poll thread, with the poll lock held, inside the connection's dispatch.
void bus_call_answered(Binding *b, int call, int error) {
  if (b->kind == RefKind::registration)
    group_answered(b, call, error);
  schedule_work();  // its reply's place is free for a creation
}

// On the poll thread, with the poll lock held, inside the connection's dispatch.
void bus_object_settled(BusKind kind) {
  start_queue_freed(s_starts, kind == BusKind::entry_group ? Lane::registration : Lane::discovery);
  ++s_frees;
  schedule_work();  // room for a waiting ref
}

// With the poll lock held, inside the connection's dispatch (or while it is opened).
void bus_daemon_changed() {
  publish_client_state();
  if (client_usable()) {
    // Back: what waited for the daemon can start.
    schedule_work();
    return;
  }
  // The daemon or the bus went away: every live ref hears of it once, and the objects it had
  // are gone with it.
  for (DNSServiceRef ref : std::vector<DNSServiceRef>(s_live.begin(), s_live.end())) {
    fail_ref(ref, kDNSServiceErr_ServiceNotRunning);
  }
  schedule_work();
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

int lanpeek_dnssd_get_stats(struct lanpeek_dnssd_stats *stats) {
  if (stats == nullptr || !s_poll)
    return 0;
  stats->objects = s_stat_objects;
  stats->peak_objects = s_stat_peak;
  stats->budget = kDiscoveryObjects + kRegistrationObjects;
  stats->waiting = s_stat_waiting;
  stats->refusals = s_stat_refusals;
  return 1;
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *sdRef) {
  const DNSServiceErrorType error =
      lanpeek_dnssd_common::ref_create_connection(sdRef, "DNS-SD client");
  if (error == kDNSServiceErr_NoMemory)
    out_of_resources(errno);
  return error;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  if (sdRef->is_connection) {
    // Its subordinates go first, each as a ref of its own would (their daemon objects too).
    lanpeek_dnssd_common::ref_deallocate_connection(sdRef, DNSServiceRefDeallocate);
    return;
  }
  if (ref_deallocate(sdRef))
    post(sdRef, true);
}

}  // extern "C"
