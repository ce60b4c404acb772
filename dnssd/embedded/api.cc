// SPDX-License-Identifier: MIT
// The dns_sd.h service calls on the embedded engine. The engine queues replies on a ref and
// signals its eventfd; user callbacks run inside DNSServiceProcessResult on the caller's
// thread, without any lock held, so they may call any dns_sd.h function.
//
// Lock order: the engine lock, then a ref's mutex.

#include <dns_sd.h>
#include <glib.h>
#include <lanpeek_dnssd_ext.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "net.h"
#include "ref.h"

namespace lanpeek_mdns {
namespace {

// Keeps the eventfd readable exactly while a reply is queued. Called with ref->mutex held.
void update_signal(DNSServiceRef ref) {
  const bool want = !ref->replies.empty();
  if (want == ref->signalled)
    return;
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

// "_svc._tcp" or, with subtypes, dns_sd.h's "_svc._tcp,_sub1,_sub2".
bool parse_type(const char *regtype, dnswire::Name *out,
                std::vector<std::string> *subtypes = nullptr) {
  if (regtype == nullptr)
    return false;
  std::string text = regtype;
  const size_t comma = text.find(',');
  if (comma != std::string::npos) {
    if (subtypes == nullptr)
      return false;
    std::string rest = text.substr(comma + 1);
    text.resize(comma);
    for (size_t start = 0; start <= rest.size();) {
      size_t end = rest.find(',', start);
      if (end == std::string::npos)
        end = rest.size();
      std::string sub = rest.substr(start, end - start);
      if (sub.empty() || sub.size() > dnswire::kMaxLabel)
        return false;
      subtypes->push_back(std::move(sub));
      start = end + 1;
    }
  }
  if (!dnswire::name_from_text(text, out) || out->size() != 2)
    return false;
  const std::string &service = (*out)[0], &proto = (*out)[1];
  if (service.size() < 2 || service[0] != '_' ||
      (strcasecmp(proto.c_str(), "_tcp") != 0 && strcasecmp(proto.c_str(), "_udp") != 0)) {
    return false;
  }
  out->push_back("local");
  return true;
}

// Only .local is multicast DNS; other domains need a unicast resolver this engine is not.
DNSServiceErrorType check_domain(const char *domain) {
  if (domain == nullptr || *domain == '\0' || strcasecmp(domain, "local") == 0 ||
      strcasecmp(domain, "local.") == 0) {
    return kDNSServiceErr_NoError;
  }
  return kDNSServiceErr_Unsupported;
}

DNSServiceErrorType check_interface(uint32_t interface) {
  if (interface == kDNSServiceInterfaceIndexAny)
    return kDNSServiceErr_NoError;
  if (interface == kDNSServiceInterfaceIndexLocalOnly)
    return kDNSServiceErr_Unsupported;
  char name[IF_NAMESIZE];
  return if_indextoname(interface, name) ? kDNSServiceErr_NoError
                                         : kDNSServiceErr_BadInterfaceIndex;
}

bool valid_label(const char *name) {
  const size_t n = strlen(name);
  return n > 0 && n <= dnswire::kMaxLabel;
}

bool valid_txt(const void *txt, uint16_t len) {
  const auto *p = static_cast<const uint8_t *>(txt);
  for (size_t i = 0; i < len; i += 1 + p[i]) {
    if (i + 1 + p[i] > len)
      return false;
  }
  return true;
}

// Hands a checked ref to the engine; on failure the ref is destroyed and *out untouched.
// Called with no lock held.
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out, DNSServiceErrorType full) {
  if (!net_start()) {
    ref_destroy(ref);
    return kDNSServiceErr_ServiceNotRunning;
  }
  bool ok;
  {
    std::lock_guard lock(core_mutex());
    ok = core_add(ref, now_ms());
  }
  if (!ok) {
    ref_destroy(ref);
    return full;
  }
  net_wake();
  *out = ref;
  return kDNSServiceErr_NoError;
}

// What a reply is about: a later reply with the same key supersedes it.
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
// its Add and whose latest is its removal came and went unseen, and goes entirely (the engine
// adds an instance once per appearance, so the caller never had it).
// Called with ref->mutex held.
void fold_replies(DNSServiceRef ref) {
  struct Seen {
    size_t last;
    bool first_added;
  };
  auto &queue = ref->replies;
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

DNSServiceRef new_ref(RefKind kind, void *callback, void *context, uint32_t interface,
                      DNSServiceFlags flags) {
  DNSServiceRef ref = ref_new(kind, callback, context);
  if (ref != nullptr) {
    ref->interface = interface;
    ref->flags = flags;
  }
  return ref;
}

}  // namespace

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

void ref_push(DNSServiceRef ref, std::deque<Reply> &&batch) {
  size_t dropped = 0, left = 0;
  uint64_t total = 0;
  {
    std::lock_guard lock(ref->mutex);
    if (ref->deallocated)
      return;
    for (Reply &r : batch) ref->replies.push_back(std::move(r));
    if (ref->replies.size() > kReplyCap) {
      fold_replies(ref);
      // Down to seven eighths, so that the next fold is an eighth of the cap away and a
      // caller that never reads costs constant work per reply.
      const size_t keep = kReplyCap - kReplyCap / 8;
      if (ref->replies.size() > keep) {
        dropped = ref->replies.size() - keep;
        ref->replies.erase(ref->replies.begin(),
                           ref->replies.begin() + static_cast<std::ptrdiff_t>(dropped));
        ref->dropped += dropped;
        total = ref->dropped;
        left = ref->replies.size();
      }
    }
    update_signal(ref);
  }
  // Once per eighth of the cap at most. The engine lock is held here: a log writer must not
  // call back into dns_sd.h.
  if (dropped > 0) {
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "mDNS: the caller of %s does not read its replies: dropped the %zu oldest, %zu "
          "still queued, %" G_GUINT64_FORMAT " dropped in all",
          kind_name(ref->kind), dropped, left, static_cast<guint64>(total));
  }
}

void ref_destroy(DNSServiceRef ref) {
  if (ref->fd >= 0)
    close(ref->fd);
  delete ref;
}

}  // namespace lanpeek_mdns

using namespace lanpeek_mdns;

extern "C" {

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return sdRef ? sdRef->fd : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return kDNSServiceErr_BadParam;
  Reply reply;
  {
    std::lock_guard lock(sdRef->mutex);
    if (sdRef->deallocated)
      return kDNSServiceErr_BadReference;
    if (sdRef->replies.empty())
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
    case RefKind::resolve:
      reinterpret_cast<DNSServiceResolveReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.port, static_cast<uint16_t>(reply.txt.size()),
          reinterpret_cast<const unsigned char *>(reply.txt.data()), ctx);
      break;
    case RefKind::address:
      reinterpret_cast<DNSServiceGetAddrInfoReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(),
          reinterpret_cast<const sockaddr *>(&reply.address), reply.ttl, ctx);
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
    destroy = sdRef->deallocated && sdRef->dispatching == 0;
  }
  if (destroy)
    ref_destroy(sdRef);
  return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  {
    // A registration's goodbye goes out before this returns.
    std::lock_guard lock(core_mutex());
    core_remove(sdRef, now_ms());
  }
  bool destroy;
  {
    std::lock_guard lock(sdRef->mutex);
    sdRef->deallocated = true;
    sdRef->replies.clear();
    destroy = sdRef->dispatching == 0;
  }
  // Inside one of its own callbacks, DNSServiceProcessResult finishes the job.
  if (destroy)
    ref_destroy(sdRef);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callBack,
                                     void *context) {
  dnswire::Name type;
  std::vector<std::string> subtypes;
  // A browse takes at most one subtype: "_sub1._sub._svc._tcp.local" is what it asks for.
  if (sdRef == nullptr || callBack == nullptr || !parse_type(regtype, &type, &subtypes) ||
      subtypes.size() > 1) {
    return kDNSServiceErr_BadParam;
  }
  if (auto e = check_domain(domain); e != kDNSServiceErr_NoError)
    return e;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref =
      new_ref(RefKind::browse, reinterpret_cast<void *>(callBack), context, interfaceIndex, flags);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->type = type;
  if (!subtypes.empty())
    type.insert(type.begin(), {subtypes[0], "_sub"});
  ref->name = std::move(type);
  return submit(ref, sdRef, kDNSServiceErr_NoMemory);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  dnswire::Name type;
  if (sdRef == nullptr || callBack == nullptr || name == nullptr || !valid_label(name) ||
      !parse_type(regtype, &type)) {
    return kDNSServiceErr_BadParam;
  }
  if (auto e = check_domain(domain); e != kDNSServiceErr_NoError)
    return e;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref =
      new_ref(RefKind::resolve, reinterpret_cast<void *>(callBack), context, interfaceIndex, flags);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = dnswire::Name{name};
  ref->name.insert(ref->name.end(), type.begin(), type.end());
  return submit(ref, sdRef, kDNSServiceErr_NoMemory);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                          void *context) {
  dnswire::Name host;
  if (sdRef == nullptr || callBack == nullptr || hostname == nullptr ||
      !dnswire::name_from_text(hostname, &host) ||
      (protocol & ~(kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6)) != 0) {
    return kDNSServiceErr_BadParam;
  }
  if (strcasecmp(host.back().c_str(), "local") != 0)
    return kDNSServiceErr_Unsupported;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref =
      new_ref(RefKind::address, reinterpret_cast<void *>(callBack), context, interfaceIndex, flags);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = std::move(host);
  ref->protocols = protocol == 0 ? kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6 : protocol;
  return submit(ref, sdRef, kDNSServiceErr_NoMemory);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  dnswire::Name type, target;
  std::vector<std::string> subtypes;
  if (sdRef == nullptr || callBack == nullptr || !parse_type(regtype, &type, &subtypes) ||
      (txtLen > 0 && (txtRecord == nullptr || !valid_txt(txtRecord, txtLen))) ||
      (name != nullptr && *name != '\0' && !valid_label(name)) ||
      (host != nullptr && *host != '\0' && !dnswire::name_from_text(host, &target))) {
    return kDNSServiceErr_BadParam;
  }
  if (auto e = check_domain(domain); e != kDNSServiceErr_NoError)
    return e;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = new_ref(RefKind::registration, reinterpret_cast<void *>(callBack), context,
                              interfaceIndex, flags);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->label = name != nullptr ? name : "";
  ref->type = std::move(type);
  ref->subtypes = std::move(subtypes);
  ref->host = std::move(target);
  ref->port = port;
  if (txtLen > 0)
    ref->txt.assign(static_cast<const char *>(txtRecord), txtLen);
  // Refused by the engine only for a name this process holds already, with NoAutoRename.
  return submit(ref, sdRef, kDNSServiceErr_NameConflict);
}

// The engine does not hand a resolve's address to its callback: callers ask GetAddrInfo, which
// the cache answers at once when the response carried the address.
int lanpeek_dnssd_resolved_ipv4(struct in_addr *, uint32_t *) {
  return 0;
}

// There are no daemon objects to count.
int lanpeek_dnssd_get_stats(struct lanpeek_dnssd_stats *stats) {
  if (stats != nullptr)
    *stats = lanpeek_dnssd_stats{};
  return 0;
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                           DNSServiceFlags, uint16_t rdlen, const void *rdata,
                                           uint32_t) {
  // Only the registration's own TXT record: this engine hands out no other record refs.
  if (sdRef == nullptr || recordRef != nullptr || (rdlen > 0 && rdata == nullptr) ||
      (rdlen > 0 && !valid_txt(rdata, rdlen))) {
    return kDNSServiceErr_BadParam;
  }
  if (sdRef->kind != RefKind::registration)
    return kDNSServiceErr_BadReference;
  {
    std::lock_guard lock(core_mutex());
    core_update_txt(sdRef, std::string(static_cast<const char *>(rdata), rdlen), now_ms());
  }
  net_wake();
  return kDNSServiceErr_NoError;
}

}  // extern "C"
