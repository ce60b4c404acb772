// SPDX-License-Identifier: MIT
// The dns_sd.h service calls on the embedded engine. The engine queues replies on a ref and
// signals its eventfd; user callbacks run inside DNSServiceProcessResult on the caller's
// thread, without any lock held, so they may call any dns_sd.h function.
//
// Lock order: the engine lock, then a ref's mutex.

#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "host.h"
#include "interface_check.h"
#include "net.h"
#include "ref.h"
#include "service_type.h"

namespace lanpeek_mdns {
namespace {

// "_svc._tcp" or, with subtypes, dns_sd.h's "_svc._tcp,_sub1,_sub2", by the rule every face
// applies (dnswire/service_type.h); the name gets ".local".
bool parse_type(const char *regtype, dnswire::Name *out,
                std::vector<std::string> *subtypes = nullptr) {
  dnswire::ServiceType parsed;
  if (regtype == nullptr ||
      dnswire::regtype_parse(regtype, subtypes != nullptr ? SIZE_MAX : 0, &parsed) != nullptr ||
      !dnswire::name_from_text(parsed.type, out)) {
    return false;
  }
  if (subtypes != nullptr)
    *subtypes = std::move(parsed.subtypes);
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

using lanpeek_dnssd_common::check_interface;

bool valid_label(const char *name) {
  const size_t n = strlen(name);
  return n > 0 && n <= dnswire::kMaxLabel;
}

bool valid_txt(const void *txt, uint16_t len) {
  return dnswire::txt_items_fit(static_cast<const uint8_t *>(txt), len);
}

// Hands a checked ref to the engine; on failure the ref is destroyed and *out untouched.
// Called with no lock held.
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out, DNSServiceErrorType full) {
  if (!host_start()) {
    ref_destroy(ref);
    return kDNSServiceErr_ServiceNotRunning;
  }
  // kDNSServiceFlagsShareConnection: *out is a connection, and the ref replies through it.
  if (const DNSServiceErrorType error =
          lanpeek_dnssd_common::ref_share_if_asked(ref, *out, ref->flags);
      error != kDNSServiceErr_NoError) {
    ref_destroy(ref);
    return error;
  }
  // Another process of the host runs the engine: it takes the ref.
  if (DNSServiceErrorType e = kDNSServiceErr_NoError; host_submit(ref, &e)) {
    if (e != kDNSServiceErr_NoError) {
      ref_destroy(ref);
      return e;
    }
    *out = ref;
    return kDNSServiceErr_NoError;
  }
  if (ref->kind != RefKind::registration)
    net_check_port();
  bool fits = true, ok = false;
  {
    std::lock_guard lock(core_mutex());
    fits = ref->kind != RefKind::registration || core_txt_fits(ref, ref->txt);
    ok = fits && core_add(ref, now_ms());
  }
  if (!ok) {
    ref_destroy(ref);
    return fits ? full : kDNSServiceErr_BadParam;
  }
  net_wake();
  *out = ref;
  return kDNSServiceErr_NoError;
}

// The checks every call shares, once its own arguments are good, and its new ref in *ref.
// Called with no lock held.
DNSServiceErrorType new_ref(RefKind kind, void *callback, void *context, const char *domain,
                            uint32_t interface, DNSServiceFlags flags, DNSServiceRef *ref) {
  if (auto e = check_domain(domain); e != kDNSServiceErr_NoError)
    return e;
  if (auto e = check_interface(interface); e != kDNSServiceErr_NoError)
    return e;
  *ref = ref_new(kind, callback, context);
  if (*ref == nullptr)
    return kDNSServiceErr_NoMemory;
  (*ref)->interface = interface;
  (*ref)->flags = flags;
  return kDNSServiceErr_NoError;
}

}  // namespace

// Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context) {
  return lanpeek_dnssd_common::ref_make<_DNSServiceRef_t>(kind, callback, context, "mDNS");
}

}  // namespace lanpeek_mdns

using namespace lanpeek_mdns;

extern "C" {

// Both called with no lock held.
int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_sock_fd(sdRef);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  return lanpeek_dnssd_common::ref_process_result(sdRef);
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *sdRef) {
  return lanpeek_dnssd_common::ref_create_connection(sdRef, "mDNS");
}

// Called with no lock held.
void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  if (sdRef->is_connection) {
    // Its subordinates go first, each as a ref of its own would.
    lanpeek_dnssd_common::ref_deallocate_connection(sdRef, DNSServiceRefDeallocate);
    return;
  }
  if (!host_cancel(sdRef)) {
    // A registration's goodbye goes out before this returns; the engine queues nothing on the
    // ref afterwards, so it never holds the ref past this.
    std::lock_guard lock(core_mutex());
    core_remove(sdRef, now_ms());
  }
  ref_deallocate(sdRef);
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
  DNSServiceRef ref;
  if (auto e = new_ref(RefKind::browse, reinterpret_cast<void *>(callBack), context, domain,
                       interfaceIndex, flags, &ref);
      e != kDNSServiceErr_NoError) {
    return e;
  }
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
  DNSServiceRef ref;
  if (auto e = new_ref(RefKind::resolve, reinterpret_cast<void *>(callBack), context, domain,
                       interfaceIndex, flags, &ref);
      e != kDNSServiceErr_NoError) {
    return e;
  }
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
  DNSServiceRef ref;
  if (auto e = new_ref(RefKind::address, reinterpret_cast<void *>(callBack), context, nullptr,
                       interfaceIndex, flags, &ref);
      e != kDNSServiceErr_NoError) {
    return e;
  }
  ref->name = std::move(host);
  ref->protocols = protocol == 0 ? kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6 : protocol;
  return submit(ref, sdRef, kDNSServiceErr_NoMemory);
}

DNSServiceErrorType lanpeek_dnssd_register_more(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, const struct lanpeek_dnssd_register_extra *extra,
    DNSServiceRegisterReply callBack, void *context) {
  // The responder answers for this host's addresses alone.
  if (extra != nullptr && extra->address != nullptr)
    return kDNSServiceErr_Unsupported;
  dnswire::Name type, target;
  std::vector<std::string> subtypes;
  if (sdRef == nullptr || callBack == nullptr || !parse_type(regtype, &type, &subtypes) ||
      (txtLen > 0 && (txtRecord == nullptr || !valid_txt(txtRecord, txtLen))) ||
      (name != nullptr && *name != '\0' && !valid_label(name)) ||
      (host != nullptr && *host != '\0' && !dnswire::name_from_text(host, &target))) {
    return kDNSServiceErr_BadParam;
  }
  DNSServiceRef ref;
  if (auto e = new_ref(RefKind::registration, reinterpret_cast<void *>(callBack), context, domain,
                       interfaceIndex, flags, &ref);
      e != kDNSServiceErr_NoError) {
    return e;
  }
  ref->label = name != nullptr ? name : "";
  ref->type = std::move(type);
  ref->subtypes = std::move(subtypes);
  ref->host = std::move(target);
  ref->port = port;
  ref->ttl = extra != nullptr ? extra->ttl : 0;
  if (txtLen > 0)
    ref->txt.assign(static_cast<const char *>(txtRecord), txtLen);
  // Refused by the engine only for a name this process holds already, with NoAutoRename.
  return submit(ref, sdRef, kDNSServiceErr_NameConflict);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  return lanpeek_dnssd_register_more(sdRef, flags, interfaceIndex, name, regtype, domain, host,
                                     port, txtLen, txtRecord, nullptr, callBack, context);
}

// The engine does not hand a resolve's address to its callback: callers ask GetAddrInfo, which
// the cache answers at once when the response carried the address.
int lanpeek_dnssd_resolved_ipv4(struct in_addr *, uint32_t *) {
  return 0;
}

DNSServiceErrorType lanpeek_dnssd_reconfirm(uint32_t interfaceIndex, const char *name,
                                            const char *regtype, const char *domain) {
  if (name == nullptr || *name == '\0' || regtype == nullptr)
    return kDNSServiceErr_BadParam;
  // As a browse reports them: "_x._tcp." and "local.", each with its trailing dot or not.
  std::string text = regtype;
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  text += ".";
  text += domain != nullptr && *domain != '\0' ? domain : "local.";
  dnswire::Name type;
  if (!dnswire::name_from_text(text, &type))
    return kDNSServiceErr_BadParam;
  dnswire::Name instance = type;
  instance.insert(instance.begin(), name);
  if (!dnswire::name_valid(instance))
    return kDNSServiceErr_BadParam;
  {
    std::lock_guard lock(core_mutex());
    if (!core_reconfirm(interfaceIndex, instance, type, now_ms()))
      return kDNSServiceErr_NoSuchRecord;
  }
  net_wake();
  return kDNSServiceErr_NoError;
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
    std::string txt(static_cast<const char *>(rdata), rdlen);
    if (DNSServiceErrorType e = kDNSServiceErr_NoError; host_update(sdRef, txt, &e))
      return e;
    std::lock_guard lock(core_mutex());
    // A record that could not go out is refused; the one out there stays.
    if (!core_txt_fits(sdRef, txt))
      return kDNSServiceErr_BadParam;
    core_update_txt(sdRef, std::move(txt), now_ms());
  }
  net_wake();
  return kDNSServiceErr_NoError;
}

}  // extern "C"
