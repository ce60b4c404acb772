// SPDX-License-Identifier: MIT
// The DNS-SD double behind dnssd_double.h: the dns_sd.h service calls over socketpairs.

#include "dnssd_double.h"

#include <lanpeek_dnssd_ext.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {

using dnssd_double::Kind;
using dnssd_double::RefInfo;

struct Reply {
  DNSServiceFlags flags = 0;
  uint32_t interface_index = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string s1, s2, s3;  // browse: name, regtype, domain; resolve: fullname, host;
                           // addr: hostname; register: name, regtype, domain
  std::vector<uint8_t> txt;
  uint16_t port = 0;
  sockaddr_storage address{};
  uint32_t ttl = 0;
};

}  // namespace

// Fields other than the callback are guarded by s_mutex.
struct _DNSServiceRef_t {
  RefInfo info;
  int peer = -1;           // the double's end; -1 once hung up
  bool fd_closed = false;  // invalidate() closed info.fd: the number is no longer ours
  bool lost = false;       // hung up, failed or invalidated: the daemon connection is gone
  std::deque<Reply> queue;
  DNSServiceErrorType fail_process = kDNSServiceErr_NoError;
  void *callback = nullptr;
  void *context = nullptr;
};

namespace {

std::mutex s_mutex;
std::vector<DNSServiceRef> s_live;  // creation order
uint64_t s_serial = 0;
int s_delivering = 0;  // replies taken off a queue whose callback has not returned yet
std::map<Kind, size_t> s_created;
std::map<Kind, size_t> s_deallocated;
std::map<Kind, std::pair<DNSServiceErrorType, int>> s_fail_calls;
DNSServiceErrorType s_fail_update = kDNSServiceErr_NoError;
std::vector<int> s_daemon_back_fds;

// Called with s_mutex held.
bool live_locked(DNSServiceRef ref) {
  return std::find(s_live.begin(), s_live.end(), ref) != s_live.end();
}

// Called with s_mutex held.
void close_ref_locked(DNSServiceRef ref) {
  if (!ref->fd_closed && ref->info.fd >= 0)
    close(ref->info.fd);
  if (ref->peer >= 0)
    close(ref->peer);
  delete ref;
}

// Called with s_mutex held. Sends one byte into the library's end of the socket.
void send_byte_locked(DNSServiceRef ref) {
  if (ref->peer < 0)
    return;
  const char byte = 'r';
  // MSG_NOSIGNAL: after raise_error the far end of peer is gone.
  (void)send(ref->peer, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string text(const char *s) {
  return s != nullptr ? s : "";
}

// What every call records of its request; it clears *out, as dns_sd.h calls do on failure.
RefInfo request_info(DNSServiceRef *out, DNSServiceFlags flags, uint32_t interface_index) {
  *out = nullptr;
  RefInfo info;
  info.flags = flags;
  info.interface_index = interface_index;
  return info;
}

// A reply of the double's queue_* calls, before their own fields.
Reply reply_of(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error) {
  Reply r;
  r.flags = flags;
  r.interface_index = interface_index;
  r.error = error;
  return r;
}

// Makes a ref, or returns the error the test scripted for this kind of call.
DNSServiceErrorType make_ref(DNSServiceRef *out, Kind kind, void *callback, void *context,
                             RefInfo info) {
  std::lock_guard<std::mutex> lock(s_mutex);
  auto failing = s_fail_calls.find(kind);
  if (failing != s_fail_calls.end() && failing->second.second > 0) {
    const DNSServiceErrorType error = failing->second.first;
    if (--failing->second.second == 0)
      s_fail_calls.erase(failing);
    return error;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
    return kDNSServiceErr_NoMemory;
  }
  auto *ref = new _DNSServiceRef_t;
  info.ref = ref;
  info.kind = kind;
  info.serial = ++s_serial;
  info.fd = sv[0];
  ref->info = std::move(info);
  ref->peer = sv[1];
  ref->callback = callback;
  ref->context = context;
  s_live.push_back(ref);
  s_created[kind]++;
  *out = ref;
  return kDNSServiceErr_NoError;
}

// Runs the test body with the ref live and s_mutex held; reports a test bug otherwise.
template <typename Body>
void with_live_ref(DNSServiceRef ref, const char *what, Body body) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (!live_locked(ref)) {
    ADD_FAILURE() << "dnssd_double::" << what << " on a ref that is not live";
    return;
  }
  body();
}

void queue_reply(DNSServiceRef ref, const char *what, Kind kind, Reply reply) {
  with_live_ref(ref, what, [&] {
    if (ref->info.kind != kind) {
      ADD_FAILURE() << "dnssd_double::" << what << " on a ref of another kind";
      return;
    }
    ref->queue.push_back(std::move(reply));
    // One byte stands for a non-empty queue: a byte per reply would fill the socket buffer
    // after a few hundred queued replies (every byte costs a whole buffer of its own).
    if (ref->queue.size() == 1)
      send_byte_locked(ref);
  });
}

// The resolve reply whose callback runs on this thread.
thread_local const Reply *t_resolve_delivered = nullptr;

void deliver(DNSServiceRef ref, Kind kind, void *callback, void *context, const Reply &r) {
  switch (kind) {
    case Kind::Browse:
      reinterpret_cast<DNSServiceBrowseReply>(callback)(ref, r.flags, r.interface_index, r.error,
                                                        r.s1.c_str(), r.s2.c_str(), r.s3.c_str(),
                                                        context);
      break;
    case Kind::Resolve: {
      const Reply *outer = t_resolve_delivered;
      t_resolve_delivered = &r;
      reinterpret_cast<DNSServiceResolveReply>(callback)(
          ref, r.flags, r.interface_index, r.error, r.s1.c_str(), r.s2.c_str(), r.port,
          static_cast<uint16_t>(r.txt.size()), r.txt.empty() ? nullptr : r.txt.data(), context);
      t_resolve_delivered = outer;
      break;
    }
    case Kind::AddrInfo:
      reinterpret_cast<DNSServiceGetAddrInfoReply>(callback)(
          ref, r.flags, r.interface_index, r.error, r.s1.c_str(),
          reinterpret_cast<const sockaddr *>(&r.address), r.ttl, context);
      break;
    case Kind::Register:
      reinterpret_cast<DNSServiceRegisterReply>(callback)(ref, r.flags, r.error, r.s1.c_str(),
                                                          r.s2.c_str(), r.s3.c_str(), context);
      break;
  }
}

}  // namespace

std::atomic<bool> s_routes{false};

extern "C" {

int lanpeek_dnssd_routes(void) {
  return s_routes ? 1 : 0;
}

int lanpeek_dnssd_resolved_ipv4(struct in_addr *address, uint32_t *ttl) {
  const Reply *r = t_resolve_delivered;
  if (r == nullptr || r->address.ss_family != AF_INET)
    return 0;
  *address = reinterpret_cast<const sockaddr_in *>(&r->address)->sin_addr;
  *ttl = r->ttl;
  return 1;
}

// The double's subscribers are eventfds as the client's are; guarded by s_mutex, and kept by
// reset(): they belong to library contexts that outlive a test's doubles.
int lanpeek_dnssd_daemon_back_subscribe(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0)
    s_daemon_back_fds.push_back(fd);
  return fd;
}

void lanpeek_dnssd_daemon_back_clear(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void lanpeek_dnssd_daemon_back_unsubscribe(int fd) {
  std::lock_guard<std::mutex> lock(s_mutex);
  auto it = std::find(s_daemon_back_fds.begin(), s_daemon_back_fds.end(), fd);
  if (it == s_daemon_back_fds.end()) {
    ADD_FAILURE() << "unsubscribed a descriptor that is no subscriber's: " << fd;
    return;
  }
  s_daemon_back_fds.erase(it);
  close(fd);
}

// Not modelled: the engine falls back to a descriptor per request, which is what the double's
// queues and failures are written for.
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *) {
  return kDNSServiceErr_Unsupported;
}

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (sdRef == nullptr || !live_locked(sdRef))
    return -1;
  return sdRef->info.fd;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return kDNSServiceErr_BadParam;
  Reply reply;
  Kind kind;
  void *callback;
  void *context;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!live_locked(sdRef))
      return kDNSServiceErr_BadReference;
    if (sdRef->fail_process != kDNSServiceErr_NoError) {
      const DNSServiceErrorType error = sdRef->fail_process;
      sdRef->fail_process = kDNSServiceErr_NoError;
      return error;
    }
    if (sdRef->queue.empty()) {
      // A real client would block reading here; a lost daemon connection is what a
      // hung-up or failed socket stands for.
      return sdRef->lost ? kDNSServiceErr_ServiceNotRunning : kDNSServiceErr_NoError;
    }
    reply = std::move(sdRef->queue.front());
    sdRef->queue.pop_front();
    if (sdRef->queue.empty() && !sdRef->fd_closed) {
      char byte;
      (void)recv(sdRef->info.fd, &byte, 1, MSG_DONTWAIT);
    }
    kind = sdRef->info.kind;
    callback = sdRef->callback;
    context = sdRef->context;
    s_delivering++;
  }
  // Unlocked: the callback may deallocate sdRef, or queue and process further replies.
  deliver(sdRef, kind, callback, context, reply);
  std::lock_guard<std::mutex> lock(s_mutex);
  s_delivering--;
  return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  std::lock_guard<std::mutex> lock(s_mutex);
  auto it = std::find(s_live.begin(), s_live.end(), sdRef);
  if (it == s_live.end()) {
    ADD_FAILURE() << "DNSServiceRefDeallocate on a ref that is not live";
    return;
  }
  s_live.erase(it);
  s_deallocated[sdRef->info.kind]++;
  close_ref_locked(sdRef);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callBack,
                                     void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  RefInfo info = request_info(sdRef, flags, interfaceIndex);
  info.regtype = regtype;
  info.domain = text(domain);
  return make_ref(sdRef, Kind::Browse, reinterpret_cast<void *>(callBack), context, info);
}

}  // extern "C"

namespace {

DNSServiceErrorType resolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                            const char *name, const char *regtype, const char *domain,
                            DNSServiceResolveReply callBack, void *context, bool once) {
  if (sdRef == nullptr || callBack == nullptr || name == nullptr || regtype == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  RefInfo info = request_info(sdRef, flags, interfaceIndex);
  info.name = name;
  info.regtype = regtype;
  info.domain = text(domain);
  info.once = once;
  return make_ref(sdRef, Kind::Resolve, reinterpret_cast<void *>(callBack), context, info);
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  return resolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context, false);
}

// Answers as DNSServiceResolve does; the ref records that one answer was asked for.
DNSServiceErrorType lanpeek_dnssd_resolve_once(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char *name,
                                               const char *regtype, const char *domain,
                                               DNSServiceResolveReply callBack, void *context) {
  return resolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context, true);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                          void *context) {
  if (sdRef == nullptr || callBack == nullptr || hostname == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  RefInfo info = request_info(sdRef, flags, interfaceIndex);
  info.protocol = protocol;
  info.name = hostname;
  return make_ref(sdRef, Kind::AddrInfo, reinterpret_cast<void *>(callBack), context, info);
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                           DNSServiceFlags, uint16_t rdlen, const void *rdata,
                                           uint32_t) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (sdRef == nullptr || recordRef != nullptr || (rdlen > 0 && rdata == nullptr))
    return kDNSServiceErr_BadParam;
  if (!live_locked(sdRef) || sdRef->info.kind != Kind::Register)
    return kDNSServiceErr_BadReference;
  if (const DNSServiceErrorType e = std::exchange(s_fail_update, kDNSServiceErr_NoError); e != 0)
    return e;
  const auto *bytes = static_cast<const uint8_t *>(rdata);
  sdRef->info.txt.assign(bytes, bytes + rdlen);
  sdRef->info.txt_updates++;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr ||
      (txtLen > 0 && txtRecord == nullptr)) {
    return kDNSServiceErr_BadParam;
  }
  RefInfo info = request_info(sdRef, flags, interfaceIndex);
  info.name = text(name);
  info.regtype = regtype;
  info.domain = text(domain);
  info.host = text(host);
  info.port = port;
  if (txtLen > 0) {
    const auto *bytes = static_cast<const uint8_t *>(txtRecord);
    info.txt.assign(bytes, bytes + txtLen);
  }
  return make_ref(sdRef, Kind::Register, reinterpret_cast<void *>(callBack), context, info);
}

}  // extern "C"

namespace dnssd_double {

void reset() {
  std::lock_guard<std::mutex> lock(s_mutex);
  for (DNSServiceRef ref : s_live) close_ref_locked(ref);
  s_live.clear();
  s_serial = 0;
  s_delivering = 0;
  s_created.clear();
  s_deallocated.clear();
  s_fail_calls.clear();
  s_fail_update = kDNSServiceErr_NoError;
  s_routes = false;
}

void set_routes(bool on) {
  s_routes = on;
}

void daemon_back() {
  std::lock_guard<std::mutex> lock(s_mutex);
  const uint64_t one = 1;
  for (int fd : s_daemon_back_fds) {
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

size_t daemon_back_subscribers() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_daemon_back_fds.size();
}

std::vector<RefInfo> live_refs() {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::vector<RefInfo> out;
  for (DNSServiceRef ref : s_live) out.push_back(ref->info);
  return out;
}

std::vector<RefInfo> live_refs(Kind kind) {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::vector<RefInfo> out;
  for (DNSServiceRef ref : s_live) {
    if (ref->info.kind == kind)
      out.push_back(ref->info);
  }
  return out;
}

RefInfo last_ref(Kind kind) {
  std::lock_guard<std::mutex> lock(s_mutex);
  for (auto it = s_live.rbegin(); it != s_live.rend(); ++it) {
    if ((*it)->info.kind == kind)
      return (*it)->info;
  }
  RefInfo none;
  none.kind = kind;
  return none;
}

size_t created_count(Kind kind) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_created[kind];
}

size_t deallocated_count(Kind kind) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_deallocated[kind];
}

bool is_live(DNSServiceRef ref) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return live_locked(ref);
}

void fail_next_call(Kind kind, DNSServiceErrorType error, int times) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (times <= 0) {
    s_fail_calls.erase(kind);
  } else {
    s_fail_calls[kind] = {error, times};
  }
}

void fail_next_update(DNSServiceErrorType error) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_fail_update = error;
}

void fail_next_process(DNSServiceRef ref, DNSServiceErrorType error) {
  with_live_ref(ref, "fail_next_process", [&] { ref->fail_process = error; });
}

void queue_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                  DNSServiceErrorType error, const std::string &name, const std::string &regtype,
                  const std::string &domain) {
  Reply r = reply_of(flags, interface_index, error);
  r.s1 = name;
  r.s2 = regtype;
  r.s3 = domain;
  queue_reply(ref, "queue_browse", Kind::Browse, std::move(r));
}

void queue_resolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                   DNSServiceErrorType error, const std::string &host_target,
                   const std::vector<uint8_t> &txt, uint16_t port_network_order,
                   const std::string &fullname, const std::string &address, uint32_t address_ttl) {
  Reply r = reply_of(flags, interface_index, error);
  if (!address.empty()) {
    auto *in = reinterpret_cast<sockaddr_in *>(&r.address);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1) << address;
    r.ttl = address_ttl;
  }
  r.s2 = host_target;
  r.txt = txt;
  r.port = port_network_order;
  r.s1 = fullname;
  if (r.s1.empty()) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (live_locked(ref)) {
      const RefInfo &info = ref->info;
      r.s1 = info.name + "." + info.regtype;
      if (r.s1.back() != '.')
        r.s1 += '.';
      r.s1 += info.domain.empty() ? "local." : info.domain;
    }
  }
  queue_reply(ref, "queue_resolve", Kind::Resolve, std::move(r));
}

void queue_addr(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                DNSServiceErrorType error, const std::string &address, uint32_t ttl,
                const std::string &hostname, int family) {
  Reply r = reply_of(flags, interface_index, error);
  r.ttl = ttl;
  r.s1 = hostname;
  if (r.s1.empty()) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (live_locked(ref))
      r.s1 = ref->info.name;
  }
  if (family == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&r.address);
    sin->sin_family = AF_INET;
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) {
      ADD_FAILURE() << "dnssd_double::queue_addr: not an IPv4 address: " << address;
    }
  } else if (family == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&r.address);
    sin6->sin6_family = AF_INET6;
    if (!address.empty())
      (void)inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
  } else {
    r.address.ss_family = static_cast<sa_family_t>(family);
  }
  queue_reply(ref, "queue_addr", Kind::AddrInfo, std::move(r));
}

void queue_register(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                    const std::string &name, const std::string &regtype,
                    const std::string &domain) {
  Reply r = reply_of(flags, 0, error);
  r.s1 = name;
  r.s2 = regtype;
  r.s3 = domain;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (live_locked(ref)) {
      if (r.s1.empty())
        r.s1 = ref->info.name;
      if (r.s2.empty())
        r.s2 = ref->info.regtype;
    }
  }
  queue_reply(ref, "queue_register", Kind::Register, std::move(r));
}

size_t queued_count(DNSServiceRef ref) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return live_locked(ref) ? ref->queue.size() : 0;
}

bool all_delivered() {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_delivering > 0)
    return false;
  for (DNSServiceRef ref : s_live) {
    if (!ref->queue.empty())
      return false;
  }
  return true;
}

void hang_up(DNSServiceRef ref) {
  with_live_ref(ref, "hang_up", [&] {
    if (ref->peer >= 0)
      close(ref->peer);
    ref->peer = -1;
    ref->lost = true;
  });
}

void raise_error(DNSServiceRef ref) {
  with_live_ref(ref, "raise_error", [&] {
    if (ref->fd_closed)
      return;
    // The write end of a pipe without a reader polls POLLERR. The byte sent afterwards wakes
    // a poll that is already waiting on the old socket, so that it looks at the number again.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
      return;
    close(p[0]);
    dup3(p[1], ref->info.fd, O_CLOEXEC);
    close(p[1]);
    ref->lost = true;
    send_byte_locked(ref);
  });
}

void invalidate(DNSServiceRef ref) {
  with_live_ref(ref, "invalidate", [&] {
    if (ref->fd_closed)
      return;
    close(ref->info.fd);
    ref->fd_closed = true;
    ref->lost = true;
    // A poll already waiting holds the socket open; waking it makes it find the number closed.
    send_byte_locked(ref);
  });
}

std::vector<uint8_t> txt(std::initializer_list<std::string> items) {
  std::vector<uint8_t> out;
  for (const std::string &item : items) {
    const size_t n = std::min<size_t>(item.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace dnssd_double
