// SPDX-License-Identifier: MIT
// The reply queue of a DNSServiceRef and its delivery: DNSServiceProcessResult on the caller's
// thread empties what the backend's thread fills.

#include "ref_delivery.h"

#include <lanpeek_dnssd_ext.h>

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace lanpeek_dnssd_common {
namespace {

// Called with ref->mutex held.
size_t deliverable(const RefCore *ref) {
  return ref->replies.size() - (ref->hold_last && !ref->replies.empty() ? 1 : 0);
}

// The marks of the backend's thread that batches (see ref_signals_batch); its own, so no lock.
thread_local bool t_batching = false;
thread_local std::vector<RefCore *> t_marked;
thread_local int64_t t_marked_since = -1;

// A subordinate's signal: in or out of its connection's ready list, and the connection's
// eventfd readable exactly while that list is not empty.
// Called with sub->mutex held; takes the connection's share_mutex.
void share_signal(RefCore *sub, bool want) {
  RefCore *c = sub->connection;
  std::lock_guard lock(c->share_mutex);
  if (want && !sub->in_ready) {
    sub->in_ready = true;
    c->ready.push_back(sub);
  } else if (!want && sub->in_ready) {
    sub->in_ready = false;
    std::erase(c->ready, sub);
  }
  const bool readable = !c->ready.empty();
  if (readable == c->signalled || c->fd < 0)
    return;
  ssize_t n;
  if (readable) {
    const uint64_t one = 1;
    do n = write(c->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  } else {
    uint64_t value;
    do n = read(c->fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
  }
  c->signalled = readable;
}

// Keeps the eventfd readable exactly while a reply can be delivered, but a signal on the
// batching thread waits for the flush. Only a ref that thread holds is marked: no other thread
// can destroy it before the flush, and the thread unmarks it when it lets go.
// Called with ref->mutex held.
void update_signal(RefCore *ref) {
  const bool want = deliverable(ref) > 0;
  if (want == ref->signalled)
    return;
  if (want && t_batching && ref->poll_owned) {
    if (!ref->marked) {
      ref->marked = true;
      if (t_marked.empty())
        t_marked_since = g_get_monotonic_time();
      t_marked.push_back(ref);
    }
    return;
  }
  if (ref->connection != nullptr) {
    share_signal(ref, want);
    ref->signalled = want;
    return;
  }
  ssize_t n;
  if (want) {
    const uint64_t one = 1;
    do n = write(ref->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  } else {
    uint64_t value;
    do n = read(ref->fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
  }
  ref->signalled = want;
}

// What a reply is about: a later reply with the same key supersedes it. Touches only the
// reply, which the caller's lock guards.
std::string reply_key(RefKind kind, const Reply &r) {
  std::string key(reinterpret_cast<const char *>(&r.interface), sizeof r.interface);
  switch (kind) {
    case RefKind::browse:
      key += r.name + '\0' + r.type + '\0' + r.domain;
      break;
    case RefKind::address:
      key.append(reinterpret_cast<const char *>(&r.address), sizeof r.address);
      break;
    case RefKind::resolve:
      break;
    case RefKind::registration:
      key.clear();  // its latest state is all that counts
      break;
  }
  return key;
}

// Keeps, of every key, only its latest reply; a browse instance whose first queued reply is
// its Add and whose latest is its removal came and went unseen, and goes entirely (both
// backends report an instance once per appearance, so the caller never had it).
// Called with ref->mutex held.
void fold_replies(RefCore *ref, std::deque<Reply> &queue) {
  struct Seen {
    size_t last;
    bool first_added;
  };
  std::vector<std::string> keys;
  keys.reserve(queue.size());
  std::unordered_map<std::string, Seen> seen;
  for (size_t i = 0; i < queue.size(); ++i) {
    keys.push_back(reply_key(ref->kind, queue[i]));
    auto [it, fresh] = seen.try_emplace(keys.back(), Seen{i, false});
    if (fresh)
      it->second.first_added = (queue[i].flags & kDNSServiceFlagsAdd) != 0;
    it->second.last = i;
  }
  std::deque<Reply> kept;
  for (size_t i = 0; i < queue.size(); ++i) {
    const Seen &s = seen[keys[i]];
    if (s.last != i)
      continue;
    if (ref->kind == RefKind::browse && s.first_added && !(queue[i].flags & kDNSServiceFlagsAdd))
      continue;
    kept.push_back(std::move(queue[i]));
  }
  queue.swap(kept);
}

// Past kReplyCap: folds, then drops the oldest down to seven eighths of the cap, so that the
// next fold is an eighth of the cap away and a caller that never reads costs constant work per
// reply. A held reply stays held and last. Returns how many were dropped.
// Called with ref->mutex held.
size_t bound_replies(RefCore *ref) {
  auto &queue = ref->replies;
  if (queue.size() <= kReplyCap)
    return 0;
  Reply held;
  const bool holding = ref->hold_last && !queue.empty();
  if (holding) {
    held = std::move(queue.back());
    queue.pop_back();
  }
  fold_replies(ref, queue);
  const size_t keep = kReplyCap - kReplyCap / 8 - (holding ? 1 : 0);
  size_t dropped = 0;
  if (queue.size() > keep) {
    dropped = queue.size() - keep;
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
    ref->dropped += dropped;
  }
  if (holding)
    queue.push_back(std::move(held));
  return dropped;
}

// No lock: a constant.
const char *kind_name(RefKind kind) {
  switch (kind) {
    case RefKind::browse:
      return "a browse";
    case RefKind::resolve:
      return "a resolve";
    case RefKind::address:
      return "an address query";
    case RefKind::registration:
      return "a registration";
  }
  return "a request";
}

struct Dropped {
  size_t count = 0, left = 0;
  uint64_t total = 0;
};

// After replies were queued: holds the last or not, bounds the queue and signals.
// Called with ref->mutex held.
Dropped settle(RefCore *ref, bool hold) {
  ref->hold_last = hold;
  Dropped d;
  d.count = bound_replies(ref);
  d.left = ref->replies.size();
  d.total = ref->dropped;
  update_signal(ref);
  return d;
}

// Once per eighth of the cap at most. Called with ref->mutex not held; the backend's lock may
// be, so a log writer must not call back into dns_sd.h.
void log_dropped(const RefCore *ref, const Dropped &d) {
  if (d.count == 0)
    return;
  g_log(nullptr, G_LOG_LEVEL_WARNING,
        "%s: the caller of %s does not read its replies: dropped the %zu oldest, %zu still "
        "queued, %" G_GUINT64_FORMAT " dropped in all",
        ref->backend, kind_name(ref->kind), d.count, d.left, static_cast<guint64>(d.total));
}

// The resolve reply whose callback runs on this thread; this thread's own, so no lock.
thread_local const Reply *t_resolve_delivered = nullptr;
thread_local const Reply *t_delivered = nullptr;

}  // namespace

// Called with no lock held: the ref is no one else's yet.
bool ref_open(RefCore *ref, RefKind kind, void *callback, void *context, const char *backend) {
  ref->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ref->fd < 0)
    return false;
  ref->kind = kind;
  ref->callback = callback;
  ref->context = context;
  ref->backend = backend;
  return true;
}

// Called with no lock held: the ref is no one else's yet.
bool ref_open_connection(RefCore *ref, const char *backend) {
  ref->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ref->fd < 0)
    return false;
  ref->is_connection = true;
  ref->backend = backend;
  return true;
}

// Called with no lock held; neither ref is shared with the backend's thread yet as this one.
bool ref_share(RefCore *ref, RefCore *connection) {
  std::lock_guard lock(connection->share_mutex);
  if (connection->share_closed)
    return false;
  if (ref->fd >= 0)
    close(ref->fd);
  ref->fd = -1;
  ref->connection = connection;
  connection->subordinates.push_back(ref);
  return true;
}

namespace {

// Frees a subordinate that nothing pins, and its connection when that was deallocated and
// this was its last subordinate. Called with no lock held.
void free_subordinate(RefCore *sub) {
  RefCore *c = sub->connection;
  bool free_connection;
  {
    std::lock_guard lock(c->share_mutex);
    if (sub->pins > 0) {
      sub->free_when_unpinned = true;
      return;
    }
    std::erase(c->subordinates, sub);
    std::erase(c->ready, sub);
    free_connection = c->share_closed && c->subordinates.empty();
  }
  sub->free_ref(sub);
  if (free_connection)
    c->free_ref(c);
}

}  // namespace

// Called with no lock held; no thread and no table knows the ref any more.
void ref_destroy(RefCore *ref) {
  if (ref->connection != nullptr) {
    free_subordinate(ref);
    return;
  }
  if (ref->fd >= 0)
    close(ref->fd);
  ref->free_ref(ref);
}

// Called with no lock held.
std::vector<RefCore *> ref_take_subordinates(RefCore *connection) {
  std::lock_guard lock(connection->share_mutex);
  std::vector<RefCore *> subs;
  for (RefCore *sub : connection->subordinates) {
    if (!sub->sub_deallocated) {
      ++sub->pins;
      subs.push_back(sub);
    }
  }
  return subs;
}

// Called with no lock held.
void ref_unpin(RefCore *sub) {
  {
    std::lock_guard lock(sub->connection->share_mutex);
    if (--sub->pins > 0 || !sub->free_when_unpinned)
      return;
  }
  free_subordinate(sub);
}

// Called with no lock held: the caller's, with every subordinate deallocated.
void ref_close_connection(RefCore *connection) {
  {
    std::lock_guard lock(connection->mutex);
    connection->deallocated = true;
  }
  bool free_now;
  {
    std::lock_guard lock(connection->share_mutex);
    connection->share_closed = true;
    if (connection->fd >= 0)
      close(connection->fd);
    connection->fd = -1;
    for (RefCore *sub : connection->ready) sub->in_ready = false;
    connection->ready.clear();
    free_now = connection->subordinates.empty();
  }
  if (free_now)
    connection->free_ref(connection);
}

// Called with ref->mutex not held (the backend's own lock may be); takes it.
void ref_push(RefCore *ref, std::deque<Reply> &&batch, bool hold) {
  if (batch.empty())
    return;
  Dropped dropped;
  {
    std::lock_guard lock(ref->mutex);
    if (ref->deallocated)
      return;
    for (Reply &r : batch) ref->replies.push_back(std::move(r));
    dropped = settle(ref, hold);
  }
  log_dropped(ref, dropped);
}

// Called with ref->mutex not held (the backend's own lock may be); takes it.
void ref_push(RefCore *ref, Reply reply, bool hold) {
  Dropped dropped;
  {
    std::lock_guard lock(ref->mutex);
    if (ref->deallocated)
      return;
    ref->replies.push_back(std::move(reply));
    dropped = settle(ref, hold);
  }
  log_dropped(ref, dropped);
}

// Called with ref->mutex not held; takes it.
void ref_release_held(RefCore *ref) {
  std::lock_guard lock(ref->mutex);
  if (ref->deallocated)
    return;
  ref->hold_last = false;
  update_signal(ref);
}

// Called with ref->mutex not held; takes it.
void ref_hand_to_poll(RefCore *ref) {
  std::lock_guard lock(ref->mutex);
  ref->poll_owned = true;
}

// Called with ref->mutex not held; takes it, and destroys the ref after letting go of it.
void ref_release_from_poll(RefCore *ref) {
  bool destroy;
  {
    std::lock_guard lock(ref->mutex);
    ref->poll_owned = false;
    if (ref->marked) {
      // Only this thread marks, so the mark is in its list; the ref leaves the batch with its
      // signal (no longer held by this thread, it is not marked again).
      ref->marked = false;
      std::erase(t_marked, ref);
      if (t_marked.empty())
        t_marked_since = -1;
      if (!ref->deallocated)
        update_signal(ref);
    }
    destroy = ref->deallocated && ref->dispatching == 0;
  }
  if (destroy)
    ref_destroy(ref);
}

// Called with ref->mutex not held; takes it, and destroys the ref after letting go of it.
bool ref_deallocate(RefCore *ref) {
  bool poll_owned, destroy;
  {
    std::lock_guard lock(ref->mutex);
    ref->deallocated = true;
    ref->replies.clear();
    if (ref->connection != nullptr) {
      if (ref->signalled) {
        share_signal(ref, false);
        ref->signalled = false;
      }
      std::lock_guard share(ref->connection->share_mutex);
      ref->sub_deallocated = true;
    }
    // Closed now, as dns_sd.h promises; every use of the descriptor checks deallocated first.
    if (ref->fd >= 0) {
      close(ref->fd);
      ref->fd = -1;
    }
    poll_owned = ref->poll_owned;
    destroy = !poll_owned && ref->dispatching == 0;
  }
  // Inside one of its own callbacks, DNSServiceProcessResult finishes the job; while the
  // backend's thread still knows the ref, that thread does.
  if (destroy)
    ref_destroy(ref);
  return poll_owned;
}

// On the backend's thread; the list is its own.
void ref_signals_batch(bool on) {
  if (!on)
    ref_signals_flush();
  t_batching = on;
}

// On the backend's thread; no lock.
int64_t ref_signals_marked_since() {
  return t_marked_since;
}

// On the backend's thread, with ref->mutex not held; takes each marked ref's. Every marked ref
// is alive: this thread holds it until ref_release_from_poll, which unmarks it.
void ref_signals_flush() {
  if (t_marked.empty())
    return;
  std::vector<RefCore *> refs;
  refs.swap(t_marked);
  t_marked_since = -1;
  const bool batching = t_batching;
  t_batching = false;
  for (RefCore *ref : refs) {
    std::lock_guard lock(ref->mutex);
    ref->marked = false;
    if (!ref->deallocated)
      update_signal(ref);
  }
  t_batching = batching;
  // Keeps the list's memory for the next batch.
  refs.clear();
  refs.swap(t_marked);
}

// Called with ref->mutex not held; takes it, as a deallocation may close the descriptor.
int ref_sock_fd(RefCore *ref) {
  if (ref == nullptr)
    return -1;
  std::lock_guard lock(ref->mutex);
  return ref->fd;
}

// No lock: the reply is this thread's while its callback runs.
const Reply *ref_resolve_delivered() {
  return t_resolve_delivered;
}

// No lock: as above.
const Reply *ref_delivered() {
  return t_delivered;
}

namespace {

DNSServiceErrorType process_one(RefCore *ref);

// The next reply of the subordinate first in line; the subordinate is pinned meanwhile, so that a
// deallocation from its callback (or from the backend's thread) leaves it for the unpin.
// Called with no lock held.
DNSServiceErrorType process_connection(RefCore *connection) {
  RefCore *sub;
  {
    std::lock_guard lock(connection->share_mutex);
    if (connection->share_closed)
      return kDNSServiceErr_BadReference;
    if (connection->ready.empty())
      return kDNSServiceErr_NoError;
    sub = connection->ready.front();
    ++sub->pins;
  }
  process_one(sub);  // a subordinate deallocated meanwhile has nothing to deliver
  {
    // Round robin: one busy subordinate does not keep the others waiting.
    std::lock_guard lock(connection->share_mutex);
    if (sub->in_ready && !connection->ready.empty() && connection->ready.front() == sub) {
      connection->ready.pop_front();
      connection->ready.push_back(sub);
    }
  }
  ref_unpin(sub);
  return kDNSServiceErr_NoError;
}

}  // namespace

// Called with ref->mutex not held, and with no lock the callback may take. On a shared
// connection's subordinate: its replies come through the connection only.
DNSServiceErrorType ref_process_result(RefCore *ref) {
  if (ref == nullptr || ref->connection != nullptr)
    return kDNSServiceErr_BadParam;
  if (ref->is_connection)
    return process_connection(ref);
  return process_one(ref);
}

namespace {

// Takes ref->mutex to take a reply off the queue and again after the callback, never across
// it.
DNSServiceErrorType process_one(RefCore *ref) {
  Reply reply;
  {
    std::lock_guard lock(ref->mutex);
    if (ref->deallocated)
      return kDNSServiceErr_BadReference;
    if (deliverable(ref) == 0)
      return kDNSServiceErr_NoError;
    reply = std::move(ref->replies.front());
    ref->replies.pop_front();
    if (!ref->replies.empty())
      reply.flags |= kDNSServiceFlagsMoreComing;
    update_signal(ref);
    ++ref->dispatching;
  }
  DNSServiceRef sd = ref->self;
  void *ctx = ref->context;
  // A callback may dispatch another ref's reply; each sees its own.
  const Reply *outer_delivered = t_delivered;
  t_delivered = &reply;
  switch (ref->kind) {
    case RefKind::browse:
      reinterpret_cast<DNSServiceBrowseReply>(ref->callback)(
          sd, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
    case RefKind::resolve: {
      // A callback may dispatch another ref's reply; each sees its own address.
      const Reply *outer = t_resolve_delivered;
      t_resolve_delivered = &reply;
      reinterpret_cast<DNSServiceResolveReply>(ref->callback)(
          sd, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.port, static_cast<uint16_t>(reply.txt.size()),
          reinterpret_cast<const unsigned char *>(reply.txt.data()), ctx);
      t_resolve_delivered = outer;
      break;
    }
    case RefKind::address:
      reinterpret_cast<DNSServiceGetAddrInfoReply>(ref->callback)(
          sd, reply.flags, reply.interface, reply.error, reply.name.c_str(),
          reinterpret_cast<const sockaddr *>(&reply.address), reply.ttl, ctx);
      break;
    case RefKind::registration:
      reinterpret_cast<DNSServiceRegisterReply>(ref->callback)(
          sd, reply.flags, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
  }
  t_delivered = outer_delivered;
  bool destroy;
  {
    std::lock_guard lock(ref->mutex);
    --ref->dispatching;
    destroy = ref->deallocated && ref->dispatching == 0 && !ref->poll_owned;
  }
  if (destroy)
    ref_destroy(ref);
  return kDNSServiceErr_NoError;
}

}  // namespace

}  // namespace lanpeek_dnssd_common

extern "C" {

// Called inside a reply's callback, on its thread; no lock is taken.
int lanpeek_dnssd_removal_reason(void) {
  const lanpeek_dnssd_common::Reply *reply = lanpeek_dnssd_common::ref_delivered();
  if (reply == nullptr || (reply->flags & kDNSServiceFlagsAdd) ||
      (reply->error != kDNSServiceErr_NoError))
    return LANPEEK_DNSSD_REMOVAL_UNKNOWN;
  return reply->removal;
}

}  // extern "C"
