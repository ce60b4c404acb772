// SPDX-License-Identifier: MIT
// The reply queue of a DNSServiceRef and its delivery: DNSServiceProcessResult on the
// caller's thread empties what the poll thread fills.

#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "ref.h"

namespace lanpeek_dnssd {
namespace {

// ---- reply queue -------------------------------------------------------------------------

// Called with ref->mutex held.
size_t deliverable(DNSServiceRef ref) {
  return ref->replies.size() - (ref->hold_last && !ref->replies.empty() ? 1 : 0);
}

// Keeps the eventfd readable exactly while a reply can be delivered.
// Called with ref->mutex held.
void update_signal(DNSServiceRef ref) {
  const bool want = deliverable(ref) > 0;
  if (want == ref->signalled)
    return;
  if (want) {
    const uint64_t one = 1;
    ssize_t n;
    do n = write(ref->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  } else {
    uint64_t value;
    ssize_t n;
    do n = read(ref->fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
  }
  ref->signalled = want;
}

// The resolve reply whose callback runs on this thread, for lanpeek_dnssd_resolved_ipv4.
thread_local const Reply *t_resolve_delivered = nullptr;

}  // namespace

// Called with no lock held; the ref is in no shared structure any more.
void ref_destroy(DNSServiceRef ref) {
  if (ref->fd >= 0)
    close(ref->fd);
  delete ref;
}

// Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return nullptr;
  auto *ref = new (std::nothrow) _DNSServiceRef_t;
  if (ref == nullptr) {
    close(fd);
    return nullptr;
  }
  ref->kind = kind;
  ref->fd = fd;
  ref->callback = callback;
  ref->context = context;
  return ref;
}

void ref_push(DNSServiceRef ref, Reply reply, bool hold) {
  std::lock_guard lock(ref->mutex);
  if (ref->deallocated)
    return;
  ref->replies.push_back(std::move(reply));
  ref->hold_last = hold;
  update_signal(ref);
}

// Touches only the given table, which the Avahi callbacks keep under the poll lock.
bool presence_changed(std::unordered_map<std::string, unsigned> &seen, std::string key,
                      unsigned protocol, bool added) {
  auto it = seen.find(key);
  if (added) {
    if (it != seen.end()) {
      it->second |= protocol;
      return false;
    }
    seen.emplace(std::move(key), protocol);
    return true;
  }
  if (it == seen.end() || !(it->second & protocol))
    return false;
  it->second &= ~protocol;
  if (it->second != 0)
    return false;
  seen.erase(it);
  return true;
}

void ref_release_held(DNSServiceRef ref) {
  std::lock_guard lock(ref->mutex);
  if (ref->deallocated)
    return;
  ref->hold_last = false;
  update_signal(ref);
}

void ref_hand_to_poll(DNSServiceRef ref) {
  std::lock_guard lock(ref->mutex);
  ref->poll_owned = true;
}

void ref_release_from_poll(DNSServiceRef ref) {
  bool destroy;
  {
    std::lock_guard lock(ref->mutex);
    ref->poll_owned = false;
    destroy = ref->deallocated && ref->dispatching == 0;
  }
  if (destroy)
    ref_destroy(ref);
}

bool ref_deallocate(DNSServiceRef ref) {
  bool poll_owned, destroy;
  {
    std::lock_guard lock(ref->mutex);
    ref->deallocated = true;
    ref->replies.clear();
    // Closed now, as dns_sd.h promises; every use of the descriptor checks deallocated first.
    if (ref->fd >= 0) {
      close(ref->fd);
      ref->fd = -1;
    }
    poll_owned = ref->poll_owned;
    destroy = !poll_owned && ref->dispatching == 0;
  }
  // Inside one of its own callbacks, DNSServiceProcessResult finishes the job; while the
  // poll thread still knows the ref, it does.
  if (destroy)
    ref_destroy(ref);
  return poll_owned;
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

int lanpeek_dnssd_resolved_ipv4(struct in_addr *address, uint32_t *ttl) {
  const Reply *reply = t_resolve_delivered;
  if (reply == nullptr || reply->address.sin_family != AF_INET)
    return 0;
  if (address != nullptr)
    *address = reply->address.sin_addr;
  if (ttl != nullptr)
    *ttl = reply->ttl;
  return 1;
}

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return -1;
  std::lock_guard lock(sdRef->mutex);
  return sdRef->fd;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return kDNSServiceErr_BadParam;
  Reply reply;
  {
    std::lock_guard lock(sdRef->mutex);
    if (sdRef->deallocated)
      return kDNSServiceErr_BadReference;
    if (deliverable(sdRef) == 0)
      return kDNSServiceErr_NoError;
    reply = std::move(sdRef->replies.front());
    sdRef->replies.pop_front();
    if (!sdRef->replies.empty())
      reply.flags |= kDNSServiceFlagsMoreComing;
    update_signal(sdRef);
    ++sdRef->dispatching;
  }
  void *ctx = sdRef->context;
  switch (sdRef->kind) {
    case RefKind::browse:
      reinterpret_cast<DNSServiceBrowseReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
    case RefKind::resolve: {
      // A callback may dispatch another ref's reply; each sees its own address.
      const Reply *outer = t_resolve_delivered;
      t_resolve_delivered = &reply;
      reinterpret_cast<DNSServiceResolveReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.port, static_cast<uint16_t>(reply.txt.size()),
          reinterpret_cast<const unsigned char *>(reply.txt.data()), ctx);
      t_resolve_delivered = outer;
      break;
    }
    case RefKind::address:
      reinterpret_cast<DNSServiceGetAddrInfoReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(),
          reply.address6.sin6_family == AF_INET6
              ? reinterpret_cast<const sockaddr *>(&reply.address6)
              : reinterpret_cast<const sockaddr *>(&reply.address),
          reply.ttl, ctx);
      break;
    case RefKind::registration:
      reinterpret_cast<DNSServiceRegisterReply>(sdRef->callback)(
          sdRef, reply.flags, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
  }
  bool destroy;
  {
    std::lock_guard lock(sdRef->mutex);
    --sdRef->dispatching;
    destroy = sdRef->deallocated && sdRef->dispatching == 0 && !sdRef->poll_owned;
  }
  if (destroy)
    ref_destroy(sdRef);
  return kDNSServiceErr_NoError;
}

}  // extern "C"
