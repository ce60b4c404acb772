// SPDX-License-Identifier: MIT
// What every DNSServiceRef of our own backends is before it is a browse, a resolve or a
// registration: the callback, the eventfd the caller polls, and the reply queue that the
// backend's thread fills and DNSServiceProcessResult empties on the caller's thread. Each
// backend derives its _DNSServiceRef_t from RefCore and adds what its operations keep.
//
// Lock order: whatever lock the backend holds while it queues (its poll or engine lock), then a
// ref's mutex. No function here holds a ref's mutex across a user callback, so callbacks may
// call any dns_sd.h function, on any ref.
#ifndef LANPEEK_DNSSD_REF_DELIVERY_H
#define LANPEEK_DNSSD_REF_DELIVERY_H

#include <dns_sd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace lanpeek_dnssd_common {

enum class RefKind { browse, resolve, address, registration };

// Every field a reply of any kind can carry; each kind reads its own.
struct Reply {
  DNSServiceFlags flags = 0;  // without kDNSServiceFlagsMoreComing, added when delivered
  uint32_t interface = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;  // browse: instance; resolve: full name; address: host; register: instance
  std::string type;  // browse, register: the type; resolve: target host
  std::string domain;
  uint16_t port = 0;  // network byte order
  std::string txt;
  // address: the answer, a sockaddr_in or a sockaddr_in6 by its family; resolve: the host's
  // IPv4 address when the backend learnt it with the service (AF_INET), else unset.
  sockaddr_in6 address{};
  uint32_t ttl = 0;
  // browse, address without kDNSServiceFlagsAdd: why (a lanpeek_dnssd_removal); 0 unknown.
  int removal = 0;

  sockaddr_in *ipv4() { return reinterpret_cast<sockaddr_in *>(&address); }
  const sockaddr_in *ipv4() const { return reinterpret_cast<const sockaddr_in *>(&address); }
};

// A ref whose caller does not read its replies holds at most this many. Past it the queue is
// folded to what the caller needs to know (the latest reply of a resolve, a registration, an
// address; a browse's instance that came and went is nothing), and if that is not enough the
// oldest are dropped, counted and logged. It is above the embedded cache's record cap, so that
// a browse of a full cache fits whole however late its caller reads.
constexpr size_t kReplyCap = 16384;

// Not polymorphic: ref_make records how to delete the backend's whole ref. A vtable would bring
// UBSan's vptr checks, which need a descriptor of their own and fail falsely in a process
// whose descriptor table is full, which is a case the backends report (NoMemory).
struct RefCore {
  RefCore() = default;
  RefCore(const RefCore &) = delete;
  RefCore &operator=(const RefCore &) = delete;

  DNSServiceRef self = nullptr;  // the backend's ref this is the base of, as callbacks get it
  void (*free_ref)(RefCore *) = nullptr;  // deletes self
  RefKind kind = RefKind::browse;
  int fd = -1;  // eventfd, readable exactly while a reply can be delivered
  void *callback = nullptr;
  void *context = nullptr;
  const char *backend = "";  // names the backend in log lines

  std::mutex mutex;
  // Guarded by mutex.
  std::deque<Reply> replies;
  bool hold_last = false;  // the newest reply waits for the end of its batch
  bool signalled = false;  // the eventfd counter is non-zero
  int dispatching = 0;     // DNSServiceProcessResult calls inside a callback of this ref
  bool deallocated = false;
  bool poll_owned = false;  // handed to the backend's thread, which has not let go of it yet
  bool marked = false;      // readable, its signal waiting for the batch's flush
  uint64_t dropped = 0;     // replies dropped past kReplyCap

  // A shared connection (kDNSServiceFlagsShareConnection): the connection has the one
  // descriptor, readable while any of its subordinates has a reply to deliver, and
  // DNSServiceProcessResult on it delivers one reply of such a subordinate, taking them in
  // turn. A subordinate has no descriptor of its own. Set before the ref is shared, then constant.
  bool is_connection = false;
  RefCore *connection = nullptr;  // a subordinate's
  // A connection's, guarded by its share_mutex (taken after any subordinate's mutex).
  std::mutex share_mutex;
  std::deque<RefCore *> ready;  // subordinates with a reply to deliver, in turn
  std::vector<RefCore *> subordinates;
  bool share_closed = false;  // deallocated; freed once its last subordinate has gone
  // A subordinate's, guarded by its connection's share_mutex.
  unsigned pins = 0;           // held by a connection's dispatch or deallocation
  bool in_ready = false;
  bool sub_deallocated = false;  // its caller is done with it (it may wait for the backend)
  bool free_when_unpinned = false;
};

// Gives a new ref its descriptor; false (errno set) if none is left. Called with no lock held.
bool ref_open(RefCore *ref, RefKind kind, void *callback, void *context, const char *backend);

// A backend's ref, opened by open(ref); nullptr (errno set) when there is no memory or no
// descriptor left. Called with no lock held.
template <class Ref, class Open>
Ref *ref_make_opened(Open open) {
  auto *ref = new (std::nothrow) Ref;
  if (ref == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!open(ref)) {
    const int saved = errno;
    delete ref;
    errno = saved;
    return nullptr;
  }
  ref->self = ref;
  ref->free_ref = [](RefCore *core) { delete static_cast<Ref *>(core); };
  return ref;
}

template <class Ref>
Ref *ref_make(RefKind kind, void *callback, void *context, const char *backend) {
  return ref_make_opened<Ref>(
      [&](RefCore *ref) { return ref_open(ref, kind, callback, context, backend); });
}

// A new connection's ref, or a subordinate's: a connection has the eventfd, a subordinate has
// none and signals through its connection. Called with no lock held, before either is shared.
// ref_open_connection is false (errno set) when no descriptor is left.
bool ref_open_connection(RefCore *ref, const char *backend);
template <class Ref>
Ref *ref_make_connection(const char *backend) {
  return ref_make_opened<Ref>([&](RefCore *ref) { return ref_open_connection(ref, backend); });
}
// With kDNSServiceFlagsShareConnection, makes a fresh ref a subordinate of connection (a
// connection's ref, else kDNSServiceErr_BadParam; one deallocated already,
// kDNSServiceErr_BadReference); without it, nothing. The caller destroys the ref on an error.
template <class Ref>
DNSServiceErrorType ref_share_if_asked(Ref *ref, Ref *connection, DNSServiceFlags flags) {
  if ((flags & kDNSServiceFlagsShareConnection) == 0)
    return kDNSServiceErr_NoError;
  if (connection == nullptr || !connection->is_connection)
    return kDNSServiceErr_BadParam;
  if (!ref_share(ref, connection))
    return kDNSServiceErr_BadReference;
  return kDNSServiceErr_NoError;
}
// The backend's DNSServiceCreateConnection: kDNSServiceErr_NoMemory (errno set) when no
// descriptor is left, and *out untouched on any error.
template <class Ref>
DNSServiceErrorType ref_create_connection(Ref **out, const char *backend) {
  if (out == nullptr)
    return kDNSServiceErr_BadParam;
  Ref *ref = ref_make_connection<Ref>(backend);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  *out = ref;
  return kDNSServiceErr_NoError;
}
// Makes a fresh ref (from ref_make) a subordinate of connection: its eventfd is closed and its
// signals go to the connection. False when the connection has been deallocated. Called with no
// lock held.
bool ref_share(RefCore *ref, RefCore *connection);
// For the backend's DNSServiceRefDeallocate of a connection: its subordinates not yet
// deallocated, each pinned so that it stays allocated until ref_unpin; the backend deallocates each as its own, then
// calls ref_close_connection. Called with no lock held.
std::vector<RefCore *> ref_take_subordinates(RefCore *connection);
void ref_unpin(RefCore *subordinate);
// Closes the connection's descriptor; it is freed when its last subordinate has gone.
void ref_close_connection(RefCore *connection);
// The backend's DNSServiceRefDeallocate of a connection: each subordinate first, through
// deallocate as a ref of its own would go, then the connection. Called with no lock held.
template <class Deallocate>
void ref_deallocate_connection(RefCore *connection, Deallocate deallocate) {
  for (RefCore *sub : ref_take_subordinates(connection)) {
    deallocate(sub->self);
    ref_unpin(sub);
  }
  ref_close_connection(connection);
}

// Queues replies as one batch, so that all but the last carry MoreComing when delivered. With
// hold, the last of them is not deliverable until another reply follows it or
// ref_release_held is called, so a batch's last reply can wait for the batch's end. Bounded
// by kReplyCap. Nothing is queued on a deallocated ref. Called with ref->mutex not held.
void ref_push(RefCore *ref, std::deque<Reply> &&batch, bool hold = false);
void ref_push(RefCore *ref, Reply reply, bool hold);
// Makes a held reply deliverable. Called with ref->mutex not held.
void ref_release_held(RefCore *ref);

// Before the ref is handed to the backend's thread; from then on that thread keeps the ref
// alive until ref_release_from_poll. Called with ref->mutex not held.
void ref_hand_to_poll(RefCore *ref);
// On the backend's thread, once it has forgotten the ref. Called with ref->mutex not held.
void ref_release_from_poll(RefCore *ref);
// The caller's side of DNSServiceRefDeallocate: no reply is delivered any more and the
// descriptor is closed at once. The ref goes when the last of its running callbacks returns
// and the backend's thread has let go of it. True when that thread still holds the ref and
// must be told. Called with ref->mutex not held.
bool ref_deallocate(RefCore *ref);
// For a ref that no thread and no table knows any more. Called with no lock held.
void ref_destroy(RefCore *ref);

// Batched signals, for a backend thread that queues replies in bursts: while batching is on
// on that thread, a ref it holds (ref_hand_to_poll) that becomes readable is marked instead of
// signalled, and ref_signals_flush signals every marked ref at once. The caller's thread then
// wakes once for a batch instead of once for each reply, and a loop over many descriptors
// (a GMainContext with a watch per ref) runs once for all of them. Each function is called on
// the backend's thread only, with ref->mutex not held.
void ref_signals_batch(bool on);
// Microseconds (CLOCK_MONOTONIC) of the oldest mark not yet flushed, or -1 when there is none.
int64_t ref_signals_marked_since();
void ref_signals_flush();

// DNSServiceRefSockFD and DNSServiceProcessResult. Called with ref->mutex not held.
int ref_sock_fd(RefCore *ref);
DNSServiceErrorType ref_process_result(RefCore *ref);
// The resolve reply whose callback runs on this thread, or nullptr.
const Reply *ref_resolve_delivered();
// The reply of any kind whose callback runs on this thread, or nullptr.
const Reply *ref_delivered();

}  // namespace lanpeek_dnssd_common

#endif
